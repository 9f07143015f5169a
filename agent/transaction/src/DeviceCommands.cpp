/*
 * Runs reader, printer and drawer commands that arrive as "^"-separated bodies whose first two
 * characters pick a handler from a fixed table. DispatcherHandler returns a callback that looks up
 * that code and binds the running transaction to the shared DeviceContext while the handler runs,
 * so Exchange can honour its cancel token. Handlers reach the device through ctx.io: sendCommand
 * fires a command without waiting, while Exchange sends and then blocks until a matching stored
 * reply arrives, the port breaks, the token is raised or the time-out passes. Every handler
 * answers with a short "({'SUC':..,'MSG':..})" text, "00" for success and "01" for failure.
 */
#include "transaction/DeviceCommands.h"

#include "common/files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "platform/cp949.h"
#include "print/Receipt.h"
#include "print/TPRTDM.h"

#include <QFile>

namespace transaction {

namespace {

// Only msg is escaped, so suc must be a plain code such as "00" or "01".
std::string msgReply(std::string_view suc, std::string_view msg)
{
    // The terminal's texts stay one value of the reply.
    return "({'SUC':'" + std::string(suc) + "','MSG':'" + common::EscapeReplyValue(msg) + "'})";
}

// Two hexadecimal digits as a number; anything else is 0.
int hexCode(const std::string& field)
{
    // A negative value from HexPairToInt is clamped to 0, so "FB" gives 251 and an unreadable
    // field sends command 0.
    const int v = common::HexPairToInt(field);
    return v < 0 ? 0 : v;
}

std::string hex2(int v)
{
    // Only the low byte survives, so 0x1FB and 0xFB both print as the same two hex digits.
    return common::BytesToHex(std::string(1, static_cast<char>(v & 0xFF)));
}

void post(DeviceContext& ctx, int code, const char* utf8)
{
    // Does nothing when no postMessage callback is set; the UTF-8 text is converted to CP949
    // before it is posted.
    if (ctx.postMessage)
        ctx.postMessage(code, platform::utf8ToCp949(utf8));
}

int sendCommand(DeviceContext& ctx, int cmd, int gcd, int jcd, std::string_view data)
{
    std::string error;
    // Gives -1 without a device, otherwise ReqCmd's result; ReqCmd's error text is dropped, and
    // jcd goes last in ReqCmd's argument order.
    return ctx.io ? ctx.io->ReqCmd(cmd, gcd, error, data, jcd) : -1;
}

} // namespace

DeviceRequest DeviceRequest::FromBody(std::string_view body)
{
    DeviceRequest r;
    r.body = body;
    std::string rest(body);
    // field[0] is never filled, so field[n] holds the n-th trimmed "^" token of the body, the
    // first being the one that starts with the two-character code.
    for (size_t n = 1; n < r.field.size(); ++n)
        r.field[n] = common::Trim(common::CutToken(rest, "^"));
    return r;
}

// --------------------------------------------------------------------------
// Exchange

ExchangeResult Exchange(DeviceContext& ctx, int cmd, int gcd, int jcd, std::string_view data, int waitMs,
                        bool matchCodes)
{
    ExchangeResult out;
    // Without a device the caller sees the same "Time Out !" text as a real time-out.
    if (!ctx.io) {
        out.error = "Time Out !";
        return out;
    }
    device::TIODM& io = *ctx.io;
    device::TPexaPosV& pos = io.PexaPosV();
    // The break count is taken before sending, so a port break at any moment during the wait ends
    // it as Broken.
    const uint64_t breaks = pos.BreakCount();
    sendCommand(ctx, cmd, gcd, jcd, data);

    device::Wait w;
    w.until([&] {
         const device::TIODM::Stored s = io.StoredReply();
         // With matchCodes the wait needs the exact cmd/gcd/jcd triple; without it any stored
         // reply whose cmd is nonzero ends the wait.
         return matchCodes ? (s.cmd == cmd && s.gcd == gcd && s.jcd == jcd) : s.cmd != 0;
     })
        .wakeOn(io.ReplyWake())
        .wakeOn(pos.ReplyWake())
        .brokenWhen([&] { return pos.BreakCount() != breaks; })
        .timeout(waitMs);
    // "CC" from a socket worker or the HTTP gateway's time-out raise the
    // running transaction's token: the wait ends at once.
    if (ctx.tx)
        w.cancelOn(ctx.tx->Cancel);
    switch (w.run()) {
    case device::WaitEnd::Done: {
        const device::TIODM::Stored s = io.StoredReply();
        out.cmd = s.cmd;
        out.gcd = s.gcd;
        out.jcd = s.jcd;
        out.data = pos.RcvData();
        out.hexData = pos.RcvHexData();
        // On success result is the byte length of the received data, which may be 0; failures
        // below use -1 for a cancel and -2 for a time-out or a break.
        out.result = static_cast<int>(out.data.size());
        return out;
    }
    case device::WaitEnd::Cancelled:
        out.result = -1;
        out.error = "User Cancel !";
        break;
    case device::WaitEnd::TimedOut:
    case device::WaitEnd::Broken:
        out.result = -2;
        out.error = "Time Out !";
        break;
    }
    // Only the failing ends reach here; a completed exchange returns above without abandoning.
    io.AbandonCommand();
    return out;
}

// --------------------------------------------------------------------------
// Handlers

std::string HandleCK(const DeviceRequest&, DeviceContext& ctx)
{
    // The reader check waits 1,500 ms for its answer.
    const ExchangeResult r = Exchange(ctx, 0xFB, 0x11, 0x32, "01", 1500, false);
    // Both a cancel and a time-out are reported as a missing reader; otherwise the reader's
    // trimmed answer becomes the message.
    if (r.result < 0)
        return msgReply("01", "Reader Not Connect !");
    return msgReply("00", common::Trim(r.data));
}

std::string HandleCM(const DeviceRequest& req, DeviceContext& ctx)
{
    // Fields 3 to 5 are hex pairs for cmd, gcd and jcd, and field 6 is sent as it stands; no
    // answer is awaited, and SUC is "00" even when the send fails.
    const int rc =
        sendCommand(ctx, hexCode(req.field[3]), hexCode(req.field[4]), hexCode(req.field[5]), req.field[6]);
    return msgReply("00", rc == 0 ? "CMD Send OK !" : "CMD Send Fail !");
}

std::string HandleCR(const DeviceRequest& req, DeviceContext& ctx)
{
    const int cmd = hexCode(req.field[3]);
    const int gcd = hexCode(req.field[4]);
    const int jcd = hexCode(req.field[5]);
    // This one triple is refused before anything reaches the device.
    if (cmd == 0xFB && gcd == 0x11 && jcd == 0x20)
        return msgReply("01", " Unavailable code ! ");
    const bool matchCodes = req.field[10] == "Y"; // the device-command tag
    // Data beginning "$" is hexadecimal: the component's send decodes it, so
    // it travels as it is (decoding here first would decode bytes that happen
    // to start with "$" a second time).
    std::string data = req.field[6];
    // Field 7 is the wait in seconds: "3" gives 3,000 ms, a negative value becomes 1 second, and 0
    // stays 0.
    int seconds = common::StrToIntTrim(req.field[7], 1);
    if (seconds < 0)
        seconds = 1;
    ExchangeResult r = Exchange(ctx, cmd, gcd, jcd, data, seconds * 1000, matchCodes);
    common::WipeString(data);
    // The idle command goes out on every path, including a failed or cancelled exchange.
    sendCommand(ctx, 0xF6, 0, 0, {}); // the terminal back to idle
    if (r.result < 0)
        return msgReply("01", "Data Not Recieved From Device !");
    std::string rdata = r.data;
    // For this pair the answer is a big-endian unsigned number: bytes 00 00 01 00 give "256", and
    // any length other than four gives "0".
    if (gcd == 0x01 && jcd == 0x06) {
        uint32_t v = 0;
        if (r.data.size() == 4)
            for (char c : r.data)
                v = (v << 8) | static_cast<unsigned char>(c);
        rdata = std::to_string(v);
    }
    // RCD is always "00" here; the codes are echoed as hex pairs and RHEXDATA is passed through
    // unescaped.
    std::string reply = "({'SUC':'00','CMD':'" + hex2(r.cmd) + "','GCD':'" + hex2(r.gcd) + "','JCD':'" +
                        hex2(r.jcd) + "','RCD':'00','RDATA':'" + common::EscapeReplyValue(rdata) +
                        "','RHEXDATA':'" + r.hexData + "'})";
    common::WipeString(r.data);
    common::WipeString(rdata);
    return reply;
}

namespace {

// The stored signature as a printer image, or empty when it cannot be made.
std::string signatureImage(const std::string& key, DeviceContext& ctx)
{
    config::TGV* gv = config::TGV::Instance();
    // Without the global configuration or a device there is no image, and the print goes out
    // without a signature.
    if (!gv || !ctx.io)
        return {};
    const auto stored = gv->SelectDB_Sign(key);
    const std::string signHex = stored ? *stored : std::string();
    device::TPexaPosV& pos = ctx.io->PexaPosV();
    // A missing stored signature still sends the fixed prefix, the key's hex and the padding, with
    // an empty signature part.
    pos.setSign("$1D4750" + common::BytesToHex(key) + "20202020202020202020202020202020202020202020" +
                signHex);

    // A trailing '/' is dropped, so "dir/" and "dir" both give "dir/sign.bmp".
    std::string folder = ctx.signBmpFolder.empty() ? common::ProgramFolder() : ctx.signBmpFolder;
    if (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    const std::string file = folder + "/sign.bmp";
    std::string raster;
    // The converter library is loaded only when its entry point is first needed; if saving fails
    // or the entry point stays missing, raster stays empty.
    if (pos.SaveToBmp(file, 0) == 0) {
        if (!pos.pexaApi().Bmp2RowData)
            pos.LoadDll("./Pexa.Dll");
        if (pos.pexaApi().Bmp2RowData)
            pos.pexaApi().Bmp2RowData("sign.bmp", raster, folder);
    }
    // The bitmap of a customer's signature does not stay on the disk.
    QFile::remove(QString::fromStdString(file));
    return print::SignatureImage(raster);
}

} // namespace

std::string HandleEP(const DeviceRequest& req, DeviceContext& ctx)
{
    // The body after its two-character code is printed up to the first '&', or whole when there is
    // none; "EPhello&SEED=<32 chars>" prints "hello" with the signature of that key.
    const std::string_view afterCode =
        std::string_view(req.body).substr(std::min<size_t>(2, req.body.size()));
    const size_t amp = afterCode.find('&');
    std::string text(afterCode.substr(0, amp));
    const size_t seed = afterCode.find("&SEED=");
    const bool withSign = seed != std::string_view::npos;
    if (withSign) {
        const std::string key(afterCode.substr(seed + 6, 32));
        text = print::InsertSignature(text, signatureImage(key, ctx));
    }
    // Without a printer nothing is queued, yet the reply still reports success.
    if (ctx.printer)
        ctx.printer->PrtPush(text);
    return msgReply("00", withSign ? "Sign Print OK !" : "Print OK !");
}

std::string HandleCS(const DeviceRequest&, DeviceContext& ctx)
{
    bool inserted = false;
    if (ctx.io) {
        // After asking, WaitCmd waits 1,000 ms for the same triple; the card counts as present
        // only when hex characters 5-6 and 7-8 are both "01".
        sendCommand(ctx, 0xFB, 0x11, 0x34, "02");
        int cmd = 0xFB, gcd = 0x11, jcd = 0x34, rcd = 0;
        std::string error, hexData, data;
        if (ctx.io->WaitCmd(cmd, gcd, jcd, error, 1000, hexData, data, rcd) == 0)
            inserted = hexData.size() >= 9 && hexData.substr(5, 2) == "01" && hexData.substr(7, 2) == "01";
        common::WipeString(data);
    }
    if (inserted) {
        // Post code 1020 reports a card present, 1021 an absent one.
        post(ctx, 1020, "IC 카드 있음");
        return msgReply("00", "Card is Pluged in !");
    }
    post(ctx, 1021, "IC 카드 없음");
    return msgReply("01", "Card is not Pluged in !");
}

std::string HandleEJ(const DeviceRequest&, DeviceContext& ctx)
{
    // Fire and forget: the reply is "00" whether or not the command was sent.
    sendCommand(ctx, 0xFB, 0x11, 0x34, "01");
    return msgReply("00", "Card Eject !");
}

std::string HandleRC(const DeviceRequest&, DeviceContext& ctx)
{
    // Only whether any reply arrives within 1,000 ms counts; its content is ignored.
    const ExchangeResult r = Exchange(ctx, 0xFB, 0x11, 0x02, {}, 1000, false);
    return r.result < 0 ? msgReply("01", "Reader Not Connect ! ") : msgReply("00", "Reader Connect !");
}

std::string HandleCD(const DeviceRequest&, DeviceContext& ctx)
{
    sendCommand(ctx, 0xFD, 0x00, 0x00, "CD");
    return msgReply("00", "Open Cash Draw !");
}

std::string HandleFR(const DeviceRequest&, DeviceContext& ctx)
{
    // The port is closed before the owner is told it is released.
    if (ctx.io)
        ctx.io->PexaPosV().Close();
    if (ctx.setPortReleased)
        ctx.setPortReleased(true);
    return msgReply("00", "Port Close !");
}

std::string HandleEmpty(const DeviceRequest&, DeviceContext&)
{
    // "PR" and "KP" count as handled but give an empty reply text.
    return {};
}

// --------------------------------------------------------------------------
// Table

const std::map<std::string, DeviceHandler>& DeviceCommandTable()
{
    // Built once on first use; C++ guarantees that initialisation of a function-local static
    // happens exactly once even across threads.
    static const std::map<std::string, DeviceHandler> table = {
        {"CK", HandleCK}, {"CM", HandleCM},    {"CR", HandleCR},   {"EP", HandleEP},
        {"CS", HandleCS}, {"EJ", HandleEJ},    {"RC", HandleRC},   {"CD", HandleCD},
        {"FR", HandleFR}, {"PR", HandleEmpty}, {"KP", HandleEmpty}};
    return table;
}

std::function<bool(Transaction& tx, const std::string& body, std::string& reply)>
DispatcherHandler(DeviceContext* ctx)
{
    // ctx is captured as a raw pointer, so the context must outlive every use of the returned
    // callback.
    return [ctx](Transaction& tx, const std::string& body, std::string& reply) {
        const auto& table = DeviceCommandTable();
        const auto it = table.find(body.substr(0, 2));
        // An unknown code returns false and leaves reply untouched.
        if (it == table.end())
            return false;
        ctx->tx = &tx;
        // The guard clears ctx->tx on every exit, including an exception from the handler, so no
        // later wait sees a finished transaction's token.
        struct Release
        {
            DeviceContext* c;
            ~Release() { c->tx = nullptr; }
        } release{ctx};
        reply = it->second(DeviceRequest::FromBody(body), *ctx);
        return true;
    };
}

} // namespace transaction
