// The C entry points: argument checks, the size limits of the callers'
// buffers, and the calls into the library's C++ parts.
#include "pexa/pexa.h"

#include <cstring>

#include "common/text.h"
#include "common/wipe.h"
#include "pexa/crypto.h"
#include "pexa/host_client.h"
#include "pexa/image.h"
#include "pexa/items.h"
#include "pexa/qr.h"
#include "pexa/settings.h"
#include "pexa/telegram.h"
#include "platform/paths.h"
#include "platform/registry.h"

#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using pexa::host::Result;

// A null pointer reads as empty text, so optional string arguments may be null.
std::string_view Text(const char* s)
{
    return s ? std::string_view(s) : std::string_view();
}

// `len` bytes of `s`, but never past a zero byte.
std::string_view Bounded(const char* s, int len, size_t max)
{
    // A null pointer or a length of zero or less gives empty text. Only the first min(len, max)
    // bytes are searched for a zero, so the caller's buffer is never read further; for example,
    // len 10 with max 4 reads at most 4 bytes.
    if (!s || len <= 0)
        return {};
    const size_t n = std::min(static_cast<size_t>(len), max);
    const void* zero = std::memchr(s, '\0', n);
    return std::string_view(s, zero ? static_cast<const char*>(zero) - s : n);
}

// Copies text and its terminating zero when it fits `size`; false otherwise.
bool Put(char* out, size_t size, std::string_view text)
{
    // Nothing is written when the text and its zero would not fit, e.g. 9 characters into a 9-byte
    // buffer.
    if (!out || text.size() + 1 > size)
        return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// Error texts are cut to the buffer rather than refused: the caller must get one.
void PutError(char* out, size_t size, std::string_view text)
{
    // A null buffer or zero size gets nothing; otherwise at most size - 1 characters and a zero
    // are written.
    if (!out || size == 0)
        return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// True only when fields 4, 6, 8 and 12 of the request hold exactly these values; Pexa_Approval
// then checks the answer code itself.
bool IsPreApproval(const pexa::Fields& f)
{
    return f[4] == "ST" && f[6] == "B T" && f[8] == "B" && f[12] == "0";
}

// Accepts terminal ids of 1 to 10 ASCII letters or digits.
bool ValidTerminal(std::string_view tid)
{
    if (tid.empty() || tid.size() > 10)
        return false;
    for (char c : tid) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Rejects ';', '=' and control bytes, which would break the "NAME=value;" body of
// Pexa_DownShopInfo; empty text passes.
bool ValidValue(std::string_view v)
{
    for (char c : v) {
        if (c == ';' || c == '=' || static_cast<unsigned char>(c) < 0x20)
            return false;
    }
    return true;
}

// Makes a fresh hexadecimal sign key from 16 random bytes for each signature. It travels inside
// the signature record, so the reader can derive the same AES key.
std::string SignKey()
{
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    return common::BytesToHex(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

} // namespace

extern "C" {

// Sets only the calling thread's working folder, where relative file names resolve; null or empty
// returns it to the program folder. The library folder does not change.
int Pexa_SetLibDir(const char* folder)
{
    pexa::settings::SetWorkDir(std::string(Text(folder)));
    return PEXA_OK;
}

int Pexa_Approval(int mode, const char* record, int recordLen, const char* /*ident1*/, const char* /*ident2*/,
                  int /*mode2*/, char* answer, char* error, const char* host, int port, int lineFlag,
                  const char* /*maker*/, const char* /*fixed*/)
{
    // Both output buffers are required and cleared first; error texts are cut to PEXA_ANSWER_SIZE.
    if (!answer || !error)
        return PEXA_ERR_ARGUMENT;
    answer[0] = '\0';
    error[0] = '\0';
    if (mode != 3 && mode != 6) {
        PutError(error, PEXA_ANSWER_SIZE, "Invalid Approval Mode");
        return PEXA_ERR_ARGUMENT;
    }
    // Reads the record up to kMaxBody bytes or its first zero byte, and it must be a well-formed
    // item record. The copy is wiped when the function returns.
    std::string text(Bounded(record, recordLen, pexa::proto::kMaxBody));
    common::WipeGuard wipeText(text);
    if (text.empty() || !pexa::IsWellFormedRecord(text)) {
        PutError(error, PEXA_ANSWER_SIZE, "Invalid Request Message");
        return PEXA_ERR_FORMAT;
    }
    pexa::Fields fields = pexa::ParseFields(text);
    // Wipes every parsed field on any return, since the fields copy the request text, which is
    // wiped too.
    struct FieldsWipe
    {
        pexa::Fields& f;
        ~FieldsWipe()
        {
            for (std::string& s : f)
                common::WipeString(s);
        }
    } wipeFields{fields};
    pexa::proto::Frame request;
    request.service = "AP";
    request.mode = mode;
    request.line = lineFlag ? 1 : 0;
    request.terminalId = fields[5].substr(0, 10);
    // Uses the serial reserved on this thread by Pexa_ReserveSerial, only once; otherwise it takes
    // the next serial. This lets a caller learn the serial before the approval is sent.
    request.serial = pexa::settings::TakeReservedSerial();
    request.body = text;
    Result r = pexa::host::Exchange(Text(host), port, request);
    common::WipeString(request.body);
    if (r.code != PEXA_OK) {
        PutError(error, PEXA_ANSWER_SIZE, r.error);
        return r.code;
    }
    const std::string& items = r.answer.body;
    // The host's answer must itself be a well-formed item record before it reaches the caller.
    if (!pexa::IsWellFormedRecord(items)) {
        PutError(error, PEXA_ANSWER_SIZE, "PEXA Answer Format Error");
        return PEXA_ERR_FORMAT;
    }
    if (!Put(answer, PEXA_ANSWER_SIZE, items)) {
        PutError(error, PEXA_ANSWER_SIZE, "PEXA Answer Too Long");
        return PEXA_ERR_BUFFER;
    }
    // For these requests, an answer code in field 7 other than "0000" returns 1. The error text is
    // the host's message from field 20, else field 22, trimmed. The answer buffer is already
    // filled at this point.
    if (IsPreApproval(fields)) {
        const pexa::Fields a = pexa::ParseFields(items);
        if (a[7] != "0000") {
            PutError(error, PEXA_ANSWER_SIZE, common::Trim(a[20].empty() ? a[22] : a[20]));
            return 1;
        }
    }
    return PEXA_OK;
}

int Pexa_ReserveSerial(char* serial)
{
    if (!serial)
        return PEXA_ERR_ARGUMENT;
    // The caller's buffer must hold the serial and its zero, which is nine bytes for the 8-digit
    // serials of the settings.
    const std::string s = pexa::settings::ReserveSerial();
    std::memcpy(serial, s.c_str(), s.size() + 1);
    return PEXA_OK;
}

int Pexa_CancelBySerial(const char* serial, const char* terminalId, char* outcome, const char* host, int port,
                        int lineFlag)
{
    if (!outcome)
        return PEXA_ERR_ARGUMENT;
    outcome[0] = '\0';
    const std::string_view s = Text(serial);
    const std::string tid(Text(terminalId));
    // Needs exactly eight digits and a terminal id of 1 to 10 characters; unlike the BIN call, the
    // terminal id is not limited to letters and digits.
    if (s.size() != 8 || s.find_first_not_of("0123456789") != std::string_view::npos || tid.empty() ||
        tid.size() > 10) {
        PutError(outcome, PEXA_ANSWER_SIZE, "Invalid Serial or TID");
        return PEXA_ERR_ARGUMENT;
    }
    pexa::proto::Frame frame;
    frame.service = "CX";
    frame.line = lineFlag ? 1 : 0;
    frame.terminalId = tid;
    frame.serial = std::string(s);
    Result r = pexa::host::Exchange(Text(host), port, frame);
    if (r.code != PEXA_OK) {
        PutError(outcome, PEXA_ANSWER_SIZE, r.error);
        return r.code;
    }
    const std::string& text = r.answer.body;
    // Puts the host text into `outcome` first, then maps it: 0 for cancelled, 1 for not approved
    // or unknown serial, 2 for already cancelled. Any other text is replaced by a format error.
    PutError(outcome, PEXA_ANSWER_SIZE, text);
    if (text == "CANCELLED")
        return 0;
    if (text == "NOT APPROVED" || text == "UNKNOWN SERIAL")
        return 1;
    if (text == "ALREADY CANCELLED")
        return 2;
    PutError(outcome, PEXA_ANSWER_SIZE, "PEXA Cancel Answer Format Error");
    return PEXA_ERR_FORMAT;
}

int Pexa_Approval_BIN(int /*mode*/, const char* request, int requestLen, const char* /*ident1*/,
                      const char* /*ident2*/, int /*mode2*/, char* received, char* error, const char* host,
                      int port, int lineFlag, const char* /*reserved1*/, const char* /*reserved2*/)
{
    if (!received || !error)
        return PEXA_ERR_ARGUMENT;
    received[0] = '\0';
    error[0] = '\0';
    // STX "B" FS terminal-id ETX
    std::string_view req = Bounded(request, requestLen, 256);
    // The request must be STX, "B", FS, the terminal id and ETX, within 256 bytes; the minimum of
    // 5 bytes leaves room for a one-character id.
    if (req.size() < 5 || req[0] != '\x02' || req[1] != 'B' || req[2] != '\x1C' || req.back() != '\x03') {
        PutError(error, PEXA_BIN_ERROR_SIZE, "Invalid BIN Request");
        return PEXA_ERR_FORMAT;
    }
    // Takes the bytes between FS and ETX: a 6-byte request gives the 2 bytes at offsets 3 and 4.
    std::string_view tid = req.substr(3, req.size() - 4);
    if (!ValidTerminal(tid)) {
        PutError(error, PEXA_BIN_ERROR_SIZE, "Invalid TID");
        return PEXA_ERR_ARGUMENT;
    }
    pexa::proto::Frame frame;
    frame.service = "BN";
    frame.mode = 1;
    frame.line = lineFlag ? 1 : 0;
    frame.terminalId = std::string(tid);
    frame.serial = pexa::settings::NextSerial();
    Result r = pexa::host::Exchange(Text(host), port, frame);
    if (r.code != PEXA_OK) {
        PutError(error, PEXA_BIN_ERROR_SIZE, r.error);
        return r.code;
    }
    if (!Put(received, PEXA_BIN_RECV_SIZE, r.answer.body)) {
        PutError(error, PEXA_BIN_ERROR_SIZE, "PEXA BIN Table Too Long");
        return PEXA_ERR_BUFFER;
    }
    // On success the return value is the number of table bytes copied, not PEXA_OK.
    return static_cast<int>(r.answer.body.size());
}

int Pexa_MessageSend(const char* record, int recordLen, const char* /*ident1*/, const char* /*ident2*/,
                     char* out)
{
    if (!out)
        return PEXA_ERR_ARGUMENT;
    out[0] = '\0';
    std::string text(Bounded(record, recordLen, pexa::proto::kMaxBody));
    common::WipeGuard wipeText(text);
    std::string tg;
    common::WipeGuard wipeTg(tg);
    // Turns the record text into a request telegram; a failure gives a bare PEXA_ERR_FORMAT with
    // no error text.
    if (!pexa::telegram::RequestFromRecord(text, tg))
        return PEXA_ERR_FORMAT;
    // Returns the telegram as hexadecimal text, and the return value is its length.
    std::string hex = common::BytesToHex(tg);
    common::WipeGuard wipeHex(hex);
    if (!Put(out, PEXA_TELEGRAM_SIZE, hex))
        return PEXA_ERR_BUFFER;
    return static_cast<int>(hex.size());
}

int Pexa_MessageRecv(const char* hex, int hexLen, char* answer)
{
    if (!answer)
        return PEXA_ERR_ARGUMENT;
    answer[0] = '\0';
    // Allows two hex digits per telegram byte, so the limit is twice kMaxTelegram. Odd lengths and
    // non-hex characters are refused before decoding.
    std::string_view h = Bounded(hex, hexLen, 2 * pexa::telegram::kMaxTelegram);
    if (h.empty() || h.size() % 2 != 0 ||
        h.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos)
        return PEXA_ERR_FORMAT;
    std::string tg = common::HexToBytes(h);
    common::WipeGuard wipeTg(tg);
    std::string items;
    common::WipeGuard wipeItems(items);
    if (!pexa::telegram::AnswerToItems(tg, items))
        return PEXA_ERR_FORMAT;
    if (!Put(answer, PEXA_ANSWER_SIZE, items))
        return PEXA_ERR_BUFFER;
    return static_cast<int>(items.size());
}

int Pexa_DownShopInfo(const char* businessNo, const char* kind, const char* terminalNo,
                      const char* vendorCode, const char* phone, char* result, const char* host, int port)
{
    if (!result)
        return PEXA_ERR_ARGUMENT;
    result[0] = '\0';
    // The trimmed terminal number is both sent and used in the registry key name, so it must pass
    // ValidTerminal.
    const std::string tid = common::Trim(Text(terminalNo));
    // The terminal number becomes a registry key name: letters and digits only.
    if (!ValidTerminal(tid)) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, "Invalid Terminal Number");
        return PEXA_ERR_ARGUMENT;
    }
    const std::string busNo = common::Trim(Text(businessNo));
    // Only the business number is trimmed; kind, vendor code and phone are sent as given, but none
    // may contain ';', '=' or control bytes.
    if (!ValidValue(busNo) || !ValidValue(Text(kind)) || !ValidValue(Text(vendorCode)) ||
        !ValidValue(Text(phone))) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, "Invalid Shop Information");
        return PEXA_ERR_ARGUMENT;
    }
    pexa::proto::Frame frame;
    frame.service = "SI";
    frame.terminalId = tid;
    frame.serial = pexa::settings::NextSerial();
    frame.body = "BUSNO=" + busNo + ";KIND=" + std::string(Text(kind)) + ";TID=" + tid +
                 ";DCD=" + std::string(Text(vendorCode)) + ";TEL=" + std::string(Text(phone)) + ";";
    Result r = pexa::host::Exchange(Text(host), port, frame);
    if (r.code != PEXA_OK) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, r.error);
        return r.code;
    }
    // "nnnn=value;" items; every four-digit name becomes a registry value.
    std::vector<std::pair<std::string, std::string>> values;
    std::string body = r.answer.body;
    // Each pass takes the text up to the next ';' off the copy. Empty items, such as those from
    // ";;" or a trailing ';', are skipped. Every other item must be a four-digit name, '=', and a
    // value; an item with no '=' fails.
    while (!body.empty()) {
        std::string item = common::CutToken(body, ";");
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        if (eq != 4 || name.find_first_not_of("0123456789") != std::string::npos) {
            PutError(result, PEXA_SHOP_RESULT_SIZE, "PEXA Shop Information Format Error");
            return PEXA_ERR_FORMAT;
        }
        values.emplace_back(name, item.substr(eq + 1));
    }
    if (values.empty()) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, "PEXA Shop Information Empty");
        return PEXA_ERR_FORMAT;
    }
    // Checked before any registry write, so an answer that cannot be returned changes nothing.
    if (r.answer.body.size() + 1 > PEXA_SHOP_RESULT_SIZE) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, "PEXA Shop Information Too Long");
        return PEXA_ERR_BUFFER;
    }
    platform::Registry reg;
    if (!reg.ok()) {
        PutError(result, PEXA_SHOP_RESULT_SIZE, reg.lastError());
        return PEXA_ERR_SETTINGS;
    }
    // Values go under the current user's key for this terminal, one string value per four-digit
    // name.
    const std::string key = "\\SOFTWARE\\PEXA\\ShopInfo\\" + tid + "\\";
    for (const auto& [name, value] : values) {
        if (reg.writeString(platform::RegRoot::CurrentUser, key, name, value) != platform::kRegOk) {
            PutError(result, PEXA_SHOP_RESULT_SIZE, "Registry Write Error: " + reg.lastError());
            return PEXA_ERR_SETTINGS;
        }
    }
    // Returns the whole host answer; its fit was checked above.
    Put(result, PEXA_SHOP_RESULT_SIZE, r.answer.body);
    return PEXA_OK;
}

int Pexa_BmpData2SignData(const char* image, int imageLen, const char* code, char* out)
{
    if (!out)
        return PEXA_ERR_ARGUMENT;
    out[0] = '\0';
    // Accepts hex text of up to 64 MiB, with an optional leading '$' as this function's own output
    // uses.
    std::string_view hex = Bounded(image, imageLen, 64u * 1024 * 1024);
    if (!hex.empty() && hex[0] == '$')
        hex.remove_prefix(1);
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789ABCDEFabcdef") != std::string_view::npos)
        return PEXA_ERR_FORMAT;
    pexa::image::Bitmap bm;
    if (!pexa::image::DecodeBmp(common::HexToBytes(hex), bm))
        return PEXA_ERR_FORMAT;
    // The image is always rescaled to the signature size and re-encoded before protection,
    // whatever its input size.
    const std::string file =
        pexa::image::EncodeSignBmp(pexa::image::Scale(bm, pexa::image::kSignWidth, pexa::image::kSignHeight));
    auto secret = pexa::settings::DscSecret();
    if (!secret)
        return PEXA_ERR_SETTINGS;
    const std::string key = SignKey();
    // Protects the image with mode "DK" under a new sign key. The secret copy is wiped right
    // after, and the protected data must fit kSignBmpSize.
    std::string data = pexa::crypto::ProtectBitmap(*secret, key, "DK", file);
    common::WipeString(*secret);
    if (data.empty())
        return PEXA_ERR_INTERNAL;
    if (data.size() > pexa::image::kSignBmpSize)
        return PEXA_ERR_BUFFER;
    // The record is the byte 1D hex, "GP", the sign key, the code cut or space-padded to 20, the
    // data length, then the data. The length is four zero-padded digits passed through
    // DigitsToBcd; 431 bytes of data give the digits 0431. The whole record is returned as "$" and
    // hex.
    std::string record = "\x1DGP" + key;
    record += common::PadRight(Text(code).substr(0, 20), 20, ' ');
    record += common::DigitsToBcd(common::PadLeft(std::to_string(data.size()), 4, '0'));
    record += data;
    const std::string text = "$" + common::BytesToHex(record);
    if (!Put(out, PEXA_SIGNDATA_SIZE, text))
        return PEXA_ERR_BUFFER;
    return static_cast<int>(text.size());
}

int Pexa_Bmp2RowData(const char* bmpFile, char* raster, char* rasterText)
{
    if (!raster || !rasterText || Text(bmpFile).empty())
        return PEXA_ERR_ARGUMENT;
    rasterText[0] = '\0';
    // Relative names resolve against this thread's working folder, not the process's current
    // directory.
    const std::string path = platform::resolvePath(pexa::settings::WorkDir(), Text(bmpFile));
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return PEXA_ERR_ARGUMENT;
    std::string bytes;
    // Reads one byte past 64 MiB so that a larger file is detected and refused rather than cut.
    bytes.resize(64u * 1024 * 1024 + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > 64u * 1024 * 1024)
        return PEXA_ERR_FORMAT;
    pexa::image::Bitmap bm;
    if (!pexa::image::DecodeBmp(bytes, bm))
        return PEXA_ERR_FORMAT;
    if (bm.width != pexa::image::kSignWidth || bm.height != pexa::image::kSignHeight)
        bm = pexa::image::Scale(bm, pexa::image::kSignWidth, pexa::image::kSignHeight);
    const std::string rows = pexa::image::RasterRows(bm);
    const std::string text = "$" + common::BytesToHex(rows);
    // Both outputs are checked before either is written. The raw raster gets no terminating zero,
    // and the return value is the length of the hex text, not of the raster.
    if (text.size() + 1 > PEXA_RASTER_TEXT_SIZE || rows.size() > PEXA_RASTER_SIZE)
        return PEXA_ERR_BUFFER;
    std::memcpy(raster, rows.data(), rows.size());
    Put(rasterText, PEXA_RASTER_TEXT_SIZE, text);
    return static_cast<int>(text.size());
}

int PSHA256(const unsigned char* in, int len, unsigned char* out)
{
    // A zero length with a null input is allowed and digests empty data. The digest is written
    // raw, PEXA_SHA256_SIZE bytes.
    if (!out || len < 0 || (len > 0 && !in))
        return PEXA_ERR_ARGUMENT;
    const std::string digest =
        pexa::crypto::Sha256(std::string_view(reinterpret_cast<const char*>(in), static_cast<size_t>(len)));
    std::memcpy(out, digest.data(), PEXA_SHA256_SIZE);
    return PEXA_SHA256_SIZE;
}

int EncryptDSC(const char* mode, const char* key, const unsigned char* image, unsigned char* out)
{
    if (!image || !out || Text(key).empty())
        return PEXA_ERR_ARGUMENT;
    auto secret = pexa::settings::DscSecret();
    if (!secret)
        return PEXA_ERR_SETTINGS;
    // Reads exactly PEXA_SIGN_BMP_SIZE bytes from `image`, and a null mode becomes two spaces. The
    // output adds the header, nonce and tag to the packed bitmap, so it only fits that same size
    // when packing shrinks the bitmap by at least that overhead.
    const std::string data = pexa::crypto::ProtectBitmap(
        *secret, Text(key), Text(mode),
        std::string_view(reinterpret_cast<const char*>(image), PEXA_SIGN_BMP_SIZE));
    common::WipeString(*secret);
    if (data.empty())
        return PEXA_ERR_INTERNAL;
    if (data.size() > PEXA_SIGN_BMP_SIZE)
        return PEXA_ERR_BUFFER;
    std::memcpy(out, data.data(), data.size());
    return static_cast<int>(data.size());
}

int DecryptDSC(const char* key, const unsigned char* data, int len, unsigned char* out)
{
    if (!data || !out || len <= 0 || Text(key).empty())
        return PEXA_ERR_ARGUMENT;
    auto secret = pexa::settings::DscSecret();
    if (!secret)
        return PEXA_ERR_SETTINGS;
    std::string bitmap;
    // The key must be the one the data was protected with. A wrong key, a wrong secret or altered
    // data gives PEXA_ERR_CRYPTO. Bad framing or an unpacked size over PEXA_SIGN_BMP_SIZE gives
    // PEXA_ERR_FORMAT.
    const auto status = pexa::crypto::UnprotectBitmap(
        *secret, Text(key), std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len)),
        PEXA_SIGN_BMP_SIZE, bitmap);
    common::WipeString(*secret);
    if (status == pexa::crypto::DscStatus::Mac)
        return PEXA_ERR_CRYPTO;
    if (status != pexa::crypto::DscStatus::Ok)
        return PEXA_ERR_FORMAT;
    std::memcpy(out, bitmap.data(), bitmap.size());
    return static_cast<int>(bitmap.size());
}

int GetRsa3DesKey(const char* publicKey, int len, char* keyState, char* out)
{
    if (!keyState || !out)
        return PEXA_ERR_ARGUMENT;
    out[0] = '\0';
    // Uses a PEM key passed in (up to 64 KiB) first; otherwise it reads the file named by [RSA]
    // PUBLIC_KEY_FILE in the library folder. A missing or unreadable file reads as empty and
    // returns PEXA_ERR_SETTINGS.
    std::string pem(Bounded(publicKey, len, 65536));
    if (pem.empty()) {
        const std::string file = pexa::settings::Read("RSA", "PUBLIC_KEY_FILE", "");
        if (file.empty())
            return PEXA_ERR_SETTINGS;
        std::ifstream in(pexa::settings::InLibDir(file), std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        pem = ss.str();
        if (pem.empty())
            return PEXA_ERR_SETTINGS;
    }
    std::string key = pexa::crypto::NewTripleDesKey();
    common::WipeGuard wipeKey(key);
    std::string wrapped;
    if (!pexa::crypto::RsaWrap(pem, key, wrapped, nullptr))
        return PEXA_ERR_FORMAT;
    const std::string hex = common::BytesToHex(wrapped);
    if (hex.size() + 1 > PEXA_RSA_OUT_SIZE)
        return PEXA_ERR_BUFFER;
    // The caller keeps the session key as "3DES" and its hex digits, and GetRasEncData and
    // GetRasDecData read it back through SessionKey. The RSA-wrapped copy in `out` is the one for
    // the key's owner.
    std::string state = "3DES" + common::BytesToHex(key);
    common::WipeGuard wipeState(state);
    Put(keyState, PEXA_KEYSTATE_SIZE, state);
    Put(out, PEXA_RSA_OUT_SIZE, hex);
    return static_cast<int>(hex.size());
}

namespace {

bool SessionKey(const char* keyState, std::string& key)
{
    std::string_view s = Bounded(keyState, PEXA_KEYSTATE_SIZE, PEXA_KEYSTATE_SIZE);
    // Accepts only the state GetRsa3DesKey writes: "3DES" and 48 hex digits, 52 characters in all,
    // decoding to a 24-byte key.
    if (s.size() != 52 || s.substr(0, 4) != "3DES")
        return false;
    key = common::HexToBytes(s.substr(4));
    return key.size() == 24;
}

} // namespace

int GetRasEncData(const char* data, int len, const char* keyState, char* out)
{
    // Takes up to 4096 plain bytes. A zero length with null data encrypts empty input, giving the
    // IV and one padding block (16 bytes). The output is raw binary with no terminator.
    if (!out || len < 0 || len > 4096 || (len > 0 && !data))
        return PEXA_ERR_ARGUMENT;
    std::string key;
    common::WipeGuard wipeKey(key);
    if (!SessionKey(keyState, key))
        return PEXA_ERR_ARGUMENT;
    std::string cipher;
    if (!pexa::crypto::TripleDesEncrypt(key, std::string_view(data ? data : "", static_cast<size_t>(len)),
                                        cipher))
        return PEXA_ERR_INTERNAL;
    if (cipher.size() > PEXA_FRAME_OUT_SIZE)
        return PEXA_ERR_BUFFER;
    std::memcpy(out, cipher.data(), cipher.size());
    return static_cast<int>(cipher.size());
}

int GetRasDecData(const char* data, int len, const char* keyState, char* out)
{
    // The input is the IV-prefixed ciphertext from GetRasEncData; a wrong key or damaged data
    // gives PEXA_ERR_CRYPTO.
    if (!out || !data || len <= 0 || len > PEXA_FRAME_OUT_SIZE)
        return PEXA_ERR_ARGUMENT;
    std::string key;
    common::WipeGuard wipeKey(key);
    if (!SessionKey(keyState, key))
        return PEXA_ERR_ARGUMENT;
    std::string plain;
    common::WipeGuard wipePlain(plain);
    if (!pexa::crypto::TripleDesDecrypt(key, std::string_view(data, static_cast<size_t>(len)), plain))
        return PEXA_ERR_CRYPTO;
    if (plain.size() > PEXA_FRAME_OUT_SIZE)
        return PEXA_ERR_BUFFER;
    std::memcpy(out, plain.data(), plain.size());
    return static_cast<int>(plain.size());
}

int GetQRChipData(const char* qr, int len, const char* /*request*/, unsigned char* out)
{
    if (!out)
        return PEXA_ERR_ARGUMENT;
    // Reads the QR text up to 8 KiB. The card-reply record is binary in the layout of ChipRecord,
    // so the return value is the caller's only measure of its length.
    std::string_view text = Bounded(qr, len, 8192);
    pexa::qr::ChipData chip;
    if (!pexa::qr::DecodeConsumerQr(text, chip))
        return PEXA_ERR_FORMAT;
    std::string record = pexa::qr::ChipRecord(chip);
    common::WipeGuard wipeRecord(record);
    common::WipeString(chip.cardNumber);
    if (record.size() > PEXA_QR_OUT_SIZE)
        return PEXA_ERR_BUFFER;
    std::memcpy(out, record.data(), record.size());
    return static_cast<int>(record.size());
}

} // extern "C"
