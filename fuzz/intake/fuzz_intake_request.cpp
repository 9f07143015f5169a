// A request text as the socket server receives it: cut into fields, its code
// classified, the log masks applied, the signature record built.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/TGV.h"
#include "intake/Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string body = intake::RequestBody(text);
    const intake::RequestFields fields = intake::CutRequestFields(body);
    (void)intake::IsRequestText(text);
    (void)intake::CodeFamily(intake::RequestCode(text));
    (void)intake::IsDispatcherCode(fields[1]);
    const std::string key = intake::SeedKey(text);
    const std::string record = intake::SignatureRecord(key, fields[2]);
    if (record.compare(0, 7, "$1D4750") != 0)
        __builtin_trap();
    const std::string masked = intake::MaskReplyForLog(text, fields[1]);
    if (masked.size() != text.size())
        __builtin_trap();
    (void)config::TGV::MakeReqLogMsg(text);
    (void)intake::RecvRecord(fields[8], text);
    return 0;
}
