#pragma once
// Reader firmware: the download from the upgrade server into "UPGRADE.BIN"
// and the 264-byte packets written to the reader's loader.
//
// Upgrade server, as the gateway speaks it:
//   server  05 x6                                   greeting
//   gateway STX body LRC(body)                      body: "PEXA000" FS serial FS model FS "OPEN" FS
//                                                         yyyymmddhhnn, TID (24, blank-padded), LF, ETX
//   server  06 (or 15: request refused)
//   server  STX answer ETX LRC(answer ETX)          answer: "0000" + text (no firmware), or
//                                                   NNNN (blocks) + SSSSSSSS (image size) [+ text]
//   gateway 06 x6
//   server  block: STX, LEN (2, big-endian), SEQ (1), data (LEN bytes), ETX, LRC(LEN..ETX)
//   gateway 06 x6 after each block
//   server  FF FF FF FF                             end of blocks

#include "common/expected.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace readergate {

// ---- server stream parser (pure; fed with whatever the socket delivered) ----

struct FwAnswer
{
    bool noFirmware = false; // "0000": `text` says why
    int blocks = 0;
    int64_t size = -1; // image size the server announced; -1 when it gave none
    std::string text;
};
// Parses the text between STX and ETX of the server's answer.
common::Expected<FwAnswer> ParseFwAnswer(std::string_view text);

enum class FwStatus { Incomplete, Complete, Bad };
struct FwUnit
{
    FwStatus status = FwStatus::Incomplete;
    size_t size = 0;     // bytes the unit takes from the start of the input (Complete)
    std::string payload; // answer text, or block data
    int seq = 0;         // block sequence byte
    bool end = false;    // the end marker FF FF FF FF
    std::string error;   // Bad: what was wrong
};
constexpr size_t kMaxFwBlock = 4096;
// The server's framed answer (STX ... ETX LRC) at the start of `in`.
FwUnit ParseFwAnswerFrame(std::string_view in);
// One block, or the end marker, at the start of `in`.
FwUnit ParseFwBlock(std::string_view in);

// The request body (between STX and its LRC).
std::string FwRequestBody(std::string_view serial, std::string_view model, std::string_view yyyymmddhhnn,
                          std::string_view tid);

// ---- the download ----

struct DownloadRequest
{
    std::string host;
    int port = 6884;
    std::string serial, model, tid;
    bool dateCheck = false;
    std::string lastYmd; // "UPGRADEYMD"
    std::string target;  // "UPGRADE.BIN"
    int greetingTimeoutMs = 3000;
    int answerTimeoutMs = 5000;
    int blockTimeoutMs = 3000;
    int64_t maxImage = 8 * 1024 * 1024;
    std::function<void(int done, int total)> progress; // called on the downloading thread
};
struct DownloadResult
{
    bool ok = false;
    bool answered = false; // the server answered the request: "UPGRADEYMD" becomes today
    std::string message;   // for the status line
    int64_t bytes = 0;
    int blocks = 0;
};
// Blocking; run it off the window thread. The target is replaced only by a
// complete, checked image (written to a temporary file, then renamed).
DownloadResult DownloadFirmware(const DownloadRequest& request);

// ---- the reader's loader ----

constexpr size_t kPacketSize = 264;
constexpr size_t kPacketPayload = 256;
enum PacketCode : uint8_t {
    kStartPacket = 0x11,
    kDataPacket = 0x22,
    kEndPacket = 0x44,
    kFinishPacket = 0x55
};
// payload (fewer than 256 bytes are filled with 0xFF), 0xAA, code, block
// number (4, low byte first), 0x00, sum of bytes 0-262 modulo 256.
std::string FirmwarePacket(uint8_t code, uint32_t block = 0, std::string_view payload = {});
// The entry frame FB 11 06 that switches the reader into its loader.
std::string LoaderEntryFrame();

enum class LoaderAnswer { None, Ack, Frame, Ready, StartOk, BlockOk, EndOk, VerifyErr };
// Recognises an answer at the start of the buffer; *used is how many bytes it takes.
LoaderAnswer ClassifyLoaderAnswer(std::string_view buffer, size_t* used);

} // namespace readergate
