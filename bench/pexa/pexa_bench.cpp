// Per-transaction CPU of the Pexa library's local work.
#include "pexa/crypto.h"
#include "pexa/image.h"
#include "pexa/telegram.h"

#include <benchmark/benchmark.h>

namespace {

// A 128 x 64 ink map, one byte per pixel, with a sawtooth stroke: for each column x from 5 to 119
// the row is 20 + x % 30, so x = 35 inks row 25 and rows stay within 20 to 49.
std::string Signature()
{
    pexa::image::Bitmap bm{128, 64, std::vector<uint8_t>(128 * 64, 0)};
    for (int x = 5; x < 120; ++x)
        bm.ink[(20 + x % 30) * 128 + x] = 1;
    return pexa::image::EncodeSignBmp(bm);
}

void ProtectSignature(benchmark::State& state)
{
    const std::string secret(32, 'S'), bmp = Signature();
    for (auto _ : state)
        benchmark::DoNotOptimize(pexa::crypto::ProtectBitmap(secret, "KEY", "DK", bmp));
}
BENCHMARK(ProtectSignature);

void UnprotectSignature(benchmark::State& state)
{
    const std::string secret(32, 'S');
    // The protected input is produced once outside the loop, so only unprotection is timed.
    const std::string data = pexa::crypto::ProtectBitmap(secret, "KEY", "DK", Signature());
    std::string out;
    for (auto _ : state)
        benchmark::DoNotOptimize(pexa::crypto::UnprotectBitmap(secret, "KEY", data, 1086, out));
}
BENCHMARK(UnprotectSignature);

// A POS image of 1024 x 512 pixels, 24 bits, decoded and scaled to the signature size.
void ConvertPosImage(benchmark::State& state)
{
    const int w = 1024, h = 512, stride = w * 3;
    // A 54-byte header followed by 24-bit pixel rows all set to 0xF0; the header bytes are zeroed
    // before its fields are written.
    std::string f(54 + stride * h, '\xF0');
    f.replace(0, 54, std::string(54, '\0'));
    f.replace(0, 2, "BM");
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Little-endian BMP header fields: pixel data offset 54, info header size 40, width and
    // height, then 1 plane and 24 bits per pixel.
    put(10, 54);
    put(14, 40);
    put(18, w);
    put(22, h);
    f[26] = 1;
    f[28] = 24;
    // Each pass times decoding, scaling to the signature size and encoding together.
    for (auto _ : state) {
        pexa::image::Bitmap bm;
        if (!pexa::image::DecodeBmp(f, bm))
            state.SkipWithError("image not decoded");
        benchmark::DoNotOptimize(pexa::image::EncodeSignBmp(pexa::image::Scale(bm, 128, 64)));
    }
}
BENCHMARK(ConvertPosImage);

void TelegramRoundTrip(benchmark::State& state)
{
    const std::string rec = "S01=EX;S02=D1;S04=40;S05=1000000001;S09=9410123412341234=2512;S12=1000;S30=$" +
                            std::string(400, 'A') + ";";
    // Each pass encodes the record into a telegram and decodes it back; the 400-character field
    // makes the telegram large.
    for (auto _ : state) {
        std::string tg;
        pexa::telegram::RequestFromRecord(rec, tg);
        pexa::telegram::Telegram t;
        benchmark::DoNotOptimize(pexa::telegram::Decode(tg, t));
    }
}
BENCHMARK(TelegramRoundTrip);

} // namespace

BENCHMARK_MAIN();
