// VAN telegrams from the VEL and QUENTOR hosts.
#include "pexa/telegram.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    pexa::telegram::Telegram t;
    if (pexa::telegram::Decode(bytes, t)) {
        std::string again;
        pexa::telegram::Telegram back;
        // A decoded telegram encodes again and decodes to the same fields.
        if (pexa::telegram::Encode(t, again) &&
            (!pexa::telegram::Decode(again, back) || back.fields != t.fields))
            std::abort();
    }
    std::string items;
    if (pexa::telegram::AnswerToItems(bytes, items) && !pexa::IsWellFormedRecord(items))
        std::abort();
    std::string tg;
    pexa::telegram::RequestFromRecord(bytes, tg);
    return 0;
}
