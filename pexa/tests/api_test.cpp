// The entry points that need no host, through dlopen, with their failure
// results and buffer limits. The host exchanges run against pexahost in
// sim/pexahost/tests.
#include "bmp_fixture.h"
#include "pexa/image.h"
#include "pexa/telegram.h"
#include "pexa_dl.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Loaded once for the whole run, so tests change only the environment and the working folder
// between calls.
PexaDl& Lib()
{
    static PexaDl lib(PEXA_LIBRARY_FILE);
    return lib;
}

constexpr size_t kGuard = 64;

// A caller buffer of the documented size with a guard zone behind it.
struct Buf
{
    // Holds n bytes for the library plus kGuard more, all preset to '#'; a write of even one byte
    // past n shows up in guardIntact.
    explicit Buf(size_t n) : size(n), bytes(n + kGuard, '#') {}
    char* data() { return bytes.data(); }
    unsigned char* udata() { return reinterpret_cast<unsigned char*>(bytes.data()); }
    bool guardIntact() const
    {
        return std::string(bytes.end() - kGuard, bytes.end()) == std::string(kGuard, '#');
    }
    // Reads up to the first zero byte, so it suits text results only.
    std::string text() const { return std::string(bytes.data()); }
    std::string first(int n) const { return std::string(bytes.data(), static_cast<size_t>(n)); }
    size_t size;
    std::vector<char> bytes;
};

// Uppercase, two digits per byte, e.g. "D1" becomes "4431".
std::string Hex(std::string_view b)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (char c : b) {
        out += d[static_cast<uint8_t>(c) >> 4];
        out += d[static_cast<uint8_t>(c) & 15];
    }
    return out;
}

class PexaApi : public ::testing::Test
{
protected:
    // Each test gets a fresh temporary root with the home, registry and library folder pointing
    // into it, so a secret, serial or CA file from one test never reaches another, and first-use
    // paths such as creating the DSC secret run every time.
    void SetUp() override
    {
        char tmpl[] = "/tmp/pexa-api-XXXXXX";
        m_root = mkdtemp(tmpl);
        setenv("ORVANTIS_HOME", m_root.c_str(), 1);
        setenv("PEXA_REGISTRY", (m_root + "/registry.db").c_str(), 1);
        setenv("PEXA_LIB_DIR", (m_root + "/VAN/PEXA").c_str(), 1);
    }
    void TearDown() override
    {
        // Reset here as well, because a test that stops on a failed assertion between setting and
        // resetting the folder would leave it for the next test.
        Lib().SetLibDir(nullptr);
        [[maybe_unused]] int rc = std::system(("rm -rf '" + m_root + "'").c_str());
    }
    std::string m_root;
};

// Builds a 128 x 64 sign bitmap: plain holds one line on row 20 from x 11 to 99; noisy takes one
// bit of a linear congruential sequence per pixel, which the encrypt test expects not to fit.
std::string SignBitmap(bool noisy = false)
{
    pexa::image::Bitmap bm;
    bm.width = 128;
    bm.height = 64;
    bm.ink.assign(128 * 64, 0);
    unsigned seed = 12345;
    for (int i = 0; i < 128 * 64; ++i) {
        seed = seed * 1103515245 + 12345;
        bm.ink[i] = noisy ? (seed >> 16) & 1 : (i / 128 == 20 && i % 128 > 10 && i % 128 < 100);
    }
    return pexa::image::EncodeSignBmp(bm);
}

TEST_F(PexaApi, Sha256OfThePasswordBlock)
{
    // A 16-byte block: four digits padded with twelve spaces; the result must match OpenSSL's own
    // SHA-256.
    const std::string in = "1234            ";
    Buf out(PEXA_SHA256_SIZE);
    ASSERT_EQ(Lib().Sha256(reinterpret_cast<const unsigned char*>(in.data()), 16, out.udata()), 32);
    unsigned char expect[32];
    unsigned int len = 0;
    EVP_Digest(in.data(), 16, expect, &len, EVP_sha256(), nullptr);
    EXPECT_EQ(out.first(32), std::string(reinterpret_cast<char*>(expect), 32));
    EXPECT_TRUE(out.guardIntact());
    // A null input or a negative length is refused before anything is written.
    EXPECT_EQ(Lib().Sha256(nullptr, 16, out.udata()), PEXA_ERR_ARGUMENT);
    EXPECT_EQ(Lib().Sha256(expect, -1, out.udata()), PEXA_ERR_ARGUMENT);
}

TEST_F(PexaApi, SignatureBitmapRoundTripsAndAnyChangeIsRefused)
{
    const std::string bmp = SignBitmap();
    const std::string key = "10000001261213010203261213010203";
    Buf enc(PEXA_SIGN_BMP_SIZE);
    const int n =
        Lib().Encrypt("DK", key.c_str(), reinterpret_cast<const unsigned char*>(bmp.data()), enc.udata());
    ASSERT_GT(n, 22);
    EXPECT_TRUE(enc.guardIntact());
    const std::string data = enc.first(n);

    Buf dec(PEXA_SIGN_BMP_SIZE);
    ASSERT_EQ(Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(data.data()), n, dec.udata()),
              1086);
    EXPECT_EQ(dec.first(1086), bmp);
    EXPECT_TRUE(dec.guardIntact());

    // Flipping the top bit of each byte in turn must make decryption fail, so no byte of the
    // output goes unchecked.
    for (int i = 0; i < n; ++i) {
        std::string bad = data;
        bad[i] = static_cast<char>(bad[i] ^ 0x80);
        EXPECT_LT(
            Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(bad.data()), n, dec.udata()), 0)
            << i;
    }
    // Same secret, different key: only a crypto failure, not a settings one.
    const std::string other = "20000001261213010203261213010203";
    EXPECT_EQ(
        Lib().Decrypt(other.c_str(), reinterpret_cast<const unsigned char*>(data.data()), n, dec.udata()),
        PEXA_ERR_CRYPTO);

    // The secret was created owner-only; a secret others may read is refused.
    const std::string secret = m_root + "/VAN/PEXA/PEXA_SECRET.ini";
    struct stat st
    {
    };
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Group and other read bits alone make DscSecret refuse the file, before any key material is
    // used.
    chmod(secret.c_str(), 0644);
    EXPECT_EQ(Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(data.data()), n, dec.udata()),
              PEXA_ERR_SETTINGS);
    chmod(secret.c_str(), 0600);

    // A caller's working folder (the device component passes its own) does not
    // change the secret: what one part of the agent protects, the other reads.
    Lib().SetLibDir((m_root + "/Documents/PEXA").c_str());
    EXPECT_EQ(Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(data.data()), n, dec.udata()),
              1086);
    Lib().SetLibDir(nullptr);

    // Another deployment (another library folder, another secret) cannot read it.
    setenv("PEXA_LIB_DIR", (m_root + "/elsewhere").c_str(), 1);
    EXPECT_EQ(Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(data.data()), n, dec.udata()),
              PEXA_ERR_CRYPTO);
}

TEST_F(PexaApi, FirstUsesAtOnceAgreeOnOneSecret)
{
    // Several callers protect signatures at the same moment on a fresh install.
    const std::string bmp = SignBitmap();
    std::vector<std::string> data(8);
    std::vector<std::thread> threads;
    // Eight threads on a fresh root race to create the secret; DscSecret writes a private
    // temporary file and links it into place, accepting EEXIST, so every thread must end up with
    // the same one.
    for (size_t i = 0; i < data.size(); ++i) {
        threads.emplace_back([&, i] {
            Buf enc(PEXA_SIGN_BMP_SIZE);
            const int n =
                Lib().Encrypt("DJ", "KEY", reinterpret_cast<const unsigned char*>(bmp.data()), enc.udata());
            if (n > 0)
                data[i] = enc.first(n);
        });
    }
    for (auto& t : threads)
        t.join();
    // Decrypting in the main thread proves all eight used one secret.
    for (const std::string& d : data) {
        ASSERT_FALSE(d.empty());
        Buf dec(PEXA_SIGN_BMP_SIZE);
        EXPECT_EQ(Lib().Decrypt("KEY", reinterpret_cast<const unsigned char*>(d.data()),
                                static_cast<int>(d.size()), dec.udata()),
                  1086);
    }
}

TEST_F(PexaApi, NoisyBitmapDoesNotFitAndIsNotWrittenPastTheBuffer)
{
    const std::string bmp = SignBitmap(true);
    Buf enc(PEXA_SIGN_BMP_SIZE);
    // Even when failing for size, the call must not write into the guard zone; an empty key is
    // refused as an argument.
    EXPECT_EQ(Lib().Encrypt("DK", "K", reinterpret_cast<const unsigned char*>(bmp.data()), enc.udata()),
              PEXA_ERR_BUFFER);
    EXPECT_TRUE(enc.guardIntact());
    EXPECT_EQ(Lib().Encrypt("DK", "", reinterpret_cast<const unsigned char*>(bmp.data()), enc.udata()),
              PEXA_ERR_ARGUMENT);
}

TEST_F(PexaApi, PosImageBecomesASignatureRecord)
{
    // A 300 x 150 24-bit image with a horizontal stroke in the middle.
    const std::string file =
        bmpfixture::MakeBmp(300, 150, 24, false, [](int x, int y) { return y >= 74 && y <= 76 && x > 30; });
    // The image goes in as uppercase hex text after a "$".
    const std::string text = "$" + Hex(file);
    Buf out(PEXA_SIGNDATA_SIZE);
    const int n = Lib().BmpData2SignData(text.c_str(), static_cast<int>(text.size()), "1234567", out.data());
    ASSERT_GT(n, 0);
    EXPECT_TRUE(out.guardIntact());
    const std::string rec = out.text();
    ASSERT_EQ(rec.size(), static_cast<size_t>(n));
    EXPECT_EQ(rec.substr(0, 7), "$1D4750");
    // Key at hex characters 8-71, serial after it, BCD length, data from character 116.
    std::string bytes;
    // rec has an odd length, '$' plus hex pairs, so pairs start at index 1 and the loop stops
    // before a lone last character.
    for (size_t i = 1; i + 1 < rec.size(); i += 2)
        bytes += static_cast<char>(std::stoi(rec.substr(i, 2), nullptr, 16));
    const std::string key = bytes.substr(3, 32);
    // Bytes 3-34 are the key, 35-54 the serial padded to 20 with spaces.
    EXPECT_EQ(bytes.substr(35, 20), "1234567" + std::string(13, ' '));
    const uint8_t hi = static_cast<uint8_t>(bytes[55]), lo = static_cast<uint8_t>(bytes[56]);
    // Two BCD bytes, e.g. 0x01 0x23 give 0*1000 + 1*100 + 2*10 + 3 = 123, which must equal the
    // count of bytes from index 57 on.
    const int len = (hi >> 4) * 1000 + (hi & 15) * 100 + (lo >> 4) * 10 + (lo & 15);
    ASSERT_EQ(static_cast<size_t>(len), bytes.size() - 57);
    Buf dec(PEXA_SIGN_BMP_SIZE);
    ASSERT_EQ(Lib().Decrypt(key.c_str(), reinterpret_cast<const unsigned char*>(bytes.data() + 57), len,
                            dec.udata()),
              1086);
    pexa::image::Bitmap bm;
    ASSERT_TRUE(pexa::image::DecodeBmp(dec.first(1086), bm));
    // The stroke's middle row 75 of 150 maps to row 75 * 64 / 150 = 32 of the 64-row sign bitmap;
    // row 10 stays blank.
    EXPECT_EQ(bm.ink[32 * 128 + 64], 1); // the stroke, scaled
    EXPECT_EQ(bm.ink[10 * 128 + 64], 0);

    // Without the "$" too; broken images are refused.
    EXPECT_GT(
        Lib().BmpData2SignData(text.c_str() + 1, static_cast<int>(text.size() - 1), "1234567", out.data()),
        0);
    // Empty after the "$", too short, not hex, and a truncated file: all format errors, not
    // argument ones.
    const std::string bad[] = {"$", "$4D", "$4D42ZZ", "$" + Hex(file.substr(0, 100))};
    for (const std::string& b : bad)
        EXPECT_EQ(Lib().BmpData2SignData(b.c_str(), static_cast<int>(b.size()), "1234567", out.data()),
                  PEXA_ERR_FORMAT)
            << b;
}

TEST_F(PexaApi, PrinterRasterOfTheSignatureFile)
{
    pexa::image::Bitmap bm;
    bm.width = 128;
    bm.height = 64;
    bm.ink.assign(128 * 64, 0);
    // Inking only the first and last pixel shows which bit of which raster byte each one lands in.
    bm.ink[0] = 1;
    bm.ink[128 * 64 - 1] = 1;
    std::ofstream(m_root + "/sign.bmp", std::ios::binary) << pexa::image::EncodeSignBmp(bm);
    Buf raster(PEXA_RASTER_SIZE), text(PEXA_RASTER_TEXT_SIZE);
    // 2049 is one "$" plus two hex characters for each of the 128 * 64 / 8 = 1024 raster bytes.
    ASSERT_EQ(Lib().Bmp2RowData("./sign.bmp", raster.data(), text.data()), 2049);
    EXPECT_TRUE(raster.guardIntact());
    EXPECT_TRUE(text.guardIntact());
    const std::string t = text.text();
    EXPECT_EQ(t[0], '$');
    // The print step reads the 1,024 pairs starting at character 2.
    EXPECT_EQ(t.substr(1, 2), "80");
    // Characters 2047-2048 are the last pair: the last pixel is the low bit of the last byte,
    // while the first pixel is the high bit of the first.
    EXPECT_EQ(t.substr(2047, 2), "01");
    EXPECT_EQ(static_cast<uint8_t>(raster.bytes[0]), 0x80);
    EXPECT_EQ(Lib().Bmp2RowData("./missing.bmp", raster.data(), text.data()), PEXA_ERR_ARGUMENT);
    // Relative names follow the calling thread's working folder.
    mkdir((m_root + "/work").c_str(), 0700);
    rename((m_root + "/sign.bmp").c_str(), (m_root + "/work/sign.bmp").c_str());
    // Before the move the file was found through the default folder, the test root set as
    // ORVANTIS_HOME; after it, only the folder given to SetLibDir finds it.
    EXPECT_EQ(Lib().Bmp2RowData("./sign.bmp", raster.data(), text.data()), PEXA_ERR_ARGUMENT);
    Lib().SetLibDir((m_root + "/work").c_str());
    EXPECT_EQ(Lib().Bmp2RowData("./sign.bmp", raster.data(), text.data()), 2049);
    Lib().SetLibDir(nullptr);
    std::ofstream(m_root + "/bad.bmp") << "BMnot really";
    // A "BM" start with a broken body is a format error, while a missing file is an argument
    // error; a name without "./" resolves the same way.
    EXPECT_EQ(Lib().Bmp2RowData("bad.bmp", raster.data(), text.data()), PEXA_ERR_FORMAT);
}

TEST_F(PexaApi, TelegramConversionAndItsLimits)
{
    const std::string rec = "S01=EX;S02=D1;S04=40;S05=1000000001;S09=9410123412341234=2512;S12=1000;";
    Buf out(PEXA_TELEGRAM_SIZE);
    const int n = Lib().MessageSend(rec.c_str(), static_cast<int>(rec.size()), "", "", out.data());
    ASSERT_GT(n, 0);
    const std::string hex = out.text();
    EXPECT_EQ(static_cast<size_t>(n), hex.size());
    // Hex doubles each offset: telegram bytes 11-12 are hex characters 22-25.
    EXPECT_EQ(hex.substr(22, 4), Hex("D1")); // bytes 11-12

    // A host answer, hexadecimal, back to items.
    pexa::telegram::Telegram request;
    // The answer is built from the decoded request so class, transaction code and terminal id
    // match a real exchange.
    std::string tg;
    ASSERT_TRUE(pexa::telegram::RequestFromRecord(rec, tg));
    ASSERT_TRUE(pexa::telegram::Decode(tg, request));
    pexa::Fields answer;
    answer[7] = "0000";
    answer[12] = "12345678";
    std::string answerTg;
    ASSERT_TRUE(pexa::telegram::MakeAnswer(request, answer, answerTg));
    const std::string answerHex = Hex(answerTg);
    Buf items(PEXA_ANSWER_SIZE);
    EXPECT_EQ(Lib().MessageRecv(answerHex.c_str(), static_cast<int>(answerHex.size()), items.data()), 22);
    EXPECT_EQ(items.text(), "R07=0000;R12=12345678;");
    // Only the given length counts.
    EXPECT_EQ(Lib().MessageRecv(answerHex.c_str(), static_cast<int>(answerHex.size()) - 2, items.data()), 21);
    // Two hex characters fewer is one byte fewer: the last '8' of field 12 is gone.
    EXPECT_EQ(items.text(), "R07=0000;R12=1234567;");

    // A record whose telegram would not fit 4096 hexadecimal characters.
    const std::string big = "S02=D1;S30=" + std::string(2100, 'A') + ";";
    // A 2100-character field alone makes the telegram longer than 2048 bytes, so its hex cannot
    // fit, and nothing is written past the buffer.
    EXPECT_EQ(Lib().MessageSend(big.c_str(), static_cast<int>(big.size()), "", "", out.data()),
              PEXA_ERR_BUFFER);
    EXPECT_TRUE(out.guardIntact());
    // An answer whose items would not fit 4097 bytes.
    pexa::Fields longAnswer;
    longAnswer[7] = "0000";
    // Two 2100-character fields still encode, but their items exceed the answer buffer.
    longAnswer[28] = std::string(2100, 'x');
    longAnswer[29] = std::string(2100, 'y');
    ASSERT_TRUE(pexa::telegram::MakeAnswer(request, longAnswer, answerTg));
    const std::string longHex = Hex(answerTg);
    EXPECT_EQ(Lib().MessageRecv(longHex.c_str(), static_cast<int>(longHex.size()), items.data()),
              PEXA_ERR_BUFFER);
    EXPECT_TRUE(items.guardIntact());

    // Empty, odd-length, non-hex, and valid hex of a telegram shorter than its header.
    const std::string badHex[] = {"", "ABC", "ZZ", Hex("PXT1Q")};
    for (const std::string& b : badHex)
        EXPECT_EQ(Lib().MessageRecv(b.c_str(), static_cast<int>(b.size()), items.data()), PEXA_ERR_FORMAT)
            << b;
    // Without field 2 RequestFromRecord finds no transaction code, which surfaces as a format
    // error.
    EXPECT_EQ(Lib().MessageSend("S01=EX;", 7, "", "", out.data()), PEXA_ERR_FORMAT);
    EXPECT_EQ(Lib().MessageSend(rec.c_str(), static_cast<int>(rec.size()), "", "", nullptr),
              PEXA_ERR_ARGUMENT);
}

TEST_F(PexaApi, QrChipData)
{
    const std::string qr = "hQVDUFYwMWETTwegAAAAVVVVUAhQcm9kdWN0MWETTwegAAAAZmZmUAhQcm9kdWN0MmJJWggSNFZ4kBI0W"
                           "F8gDkNBUkRIT0xERVIvRU1WXy0Icn"
                           "Vlc2RlZW5kIZ8QBwYBCgMAAACfJghYT9OF+iNLzJ82AgABnzcEbVjvEw==";
    Buf out(PEXA_QR_OUT_SIZE);
    const int n = Lib().QrChipData(qr.c_str(), static_cast<int>(qr.size()), "last request", out.udata());
    ASSERT_EQ(n, 46 + 2 + 52);
    EXPECT_EQ(out.first(22), "QR00011234567890123458");
    EXPECT_TRUE(out.guardIntact());
    // A cut input, an input too short, and a null output all give zero or a negative result.
    EXPECT_LE(Lib().QrChipData(qr.c_str(), 20, "", out.udata()), 0);
    EXPECT_LE(Lib().QrChipData("hQVDUFYwMWE=", 12, "", out.udata()), 0);
    EXPECT_LE(Lib().QrChipData(qr.c_str(), static_cast<int>(qr.size()), "", nullptr), 0);
}

TEST_F(PexaApi, SessionKeyExchangeForTheDeviceService)
{
    // A fresh 2048-bit key pair; only the public half in PEM goes to the library.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* p = nullptr;
    const std::string pem(p, static_cast<size_t>(BIO_get_mem_data(bio.get(), &p)));
    const std::string pemText(p, pem.size());

    Buf state(PEXA_KEYSTATE_SIZE), wrapped(PEXA_RSA_OUT_SIZE);
    const int n =
        Lib().Rsa3DesKey(pemText.c_str(), static_cast<int>(pemText.size()), state.data(), wrapped.data());
    // 512 hex characters are the 256 bytes of one RSA-2048 block.
    ASSERT_EQ(n, 512);
    EXPECT_TRUE(state.guardIntact());
    EXPECT_TRUE(wrapped.guardIntact());

    // The peer unwraps the session key with its private key ...
    std::string wrappedBytes;
    const std::string w = wrapped.text();
    for (size_t i = 0; i < w.size(); i += 2)
        wrappedBytes += static_cast<char>(std::stoi(w.substr(i, 2), nullptr, 16));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    // The test unwraps with OAEP and SHA-256, so the library must wrap with the same; the result
    // is a 24-byte triple-DES key.
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
    unsigned char key[512];
    size_t keyLen = sizeof key;
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), key, &keyLen,
                               reinterpret_cast<const unsigned char*>(wrappedBytes.data()),
                               wrappedBytes.size()),
              1);
    ASSERT_EQ(keyLen, 24u);

    // ... and reads a frame the library encrypted.
    const std::string frame("\x02\x00\x10 device frame \x03", 18);
    Buf enc(PEXA_FRAME_OUT_SIZE), dec(PEXA_FRAME_OUT_SIZE);
    const int e = Lib().RasEnc(frame.data(), static_cast<int>(frame.size()), state.data(), enc.data());
    // 8 bytes of IV, then the ciphertext: 18 bytes padded to whole 8-byte blocks give 24.
    ASSERT_EQ(e, 8 + 24);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    unsigned char plain[64];
    int l1 = 0, l2 = 0;
    // The first 8 output bytes serve as the CBC IV.
    ASSERT_EQ(EVP_DecryptInit_ex(c.get(), EVP_des_ede3_cbc(), nullptr, key, enc.udata()), 1);
    ASSERT_EQ(EVP_DecryptUpdate(c.get(), plain, &l1, enc.udata() + 8, e - 8), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(c.get(), plain + l1, &l2), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), static_cast<size_t>(l1 + l2)), frame);

    ASSERT_EQ(Lib().RasDec(enc.data(), e, state.data(), dec.data()), static_cast<int>(frame.size()));
    EXPECT_EQ(dec.first(static_cast<int>(frame.size())), frame);

    // Too long a frame and a key state that does not parse are argument errors; 12 bytes, an IV
    // and half a block, fail decryption.
    EXPECT_EQ(Lib().RasEnc(frame.data(), 5000, state.data(), enc.data()), PEXA_ERR_ARGUMENT);
    EXPECT_EQ(Lib().RasEnc(frame.data(), 4, "3DESnot-a-key", enc.data()), PEXA_ERR_ARGUMENT);
    EXPECT_EQ(Lib().RasDec(enc.data(), 12, state.data(), dec.data()), PEXA_ERR_CRYPTO);
    // Without a key text the setting names the peer's key file; there is none here.
    EXPECT_EQ(Lib().Rsa3DesKey("", 0, state.data(), wrapped.data()), PEXA_ERR_SETTINGS);
    EXPECT_EQ(Lib().Rsa3DesKey("garbage", 7, state.data(), wrapped.data()), PEXA_ERR_FORMAT);
}

TEST_F(PexaApi, ApprovalArgumentFailures)
{
    Buf answer(PEXA_ANSWER_SIZE), error(PEXA_ANSWER_SIZE);
    const std::string rec = "S01=EX;S02=D1;S12=1000;";
    // The mode is passed twice, as the first and the seventh argument.
    auto call = [&](int mode, const std::string& r, int port) {
        return Lib().Approval(mode, r.c_str(), static_cast<int>(r.size()), "", "", mode, answer.data(),
                              error.data(), "127.0.0.1", port, 0, "PEXA", kFixedDigits);
    };
    EXPECT_EQ(call(4, rec, 4120), PEXA_ERR_ARGUMENT);
    EXPECT_EQ(error.text(), "Invalid Approval Mode");
    EXPECT_EQ(call(3, "", 4120), PEXA_ERR_FORMAT);
    EXPECT_EQ(call(3, "not items", 4120), PEXA_ERR_FORMAT);
    EXPECT_EQ(call(3, rec, 0), PEXA_ERR_ARGUMENT);
    EXPECT_EQ(error.text(), "Invalid Port");
    // No CA file in the library folder: nothing is sent without a way to check the host.
    EXPECT_EQ(call(3, rec, 4120), PEXA_ERR_SETTINGS);
    EXPECT_NE(error.text().find("CA File"), std::string::npos);
    // A null answer buffer is refused as an argument error.
    EXPECT_EQ(
        Lib().Approval(3, rec.c_str(), 10, "", "", 3, nullptr, error.data(), "127.0.0.1", 4120, 0, "", ""),
        PEXA_ERR_ARGUMENT);

    Buf result(PEXA_SHOP_RESULT_SIZE);
    // An empty third argument and a ';' inside the first are argument errors.
    EXPECT_EQ(Lib().DownShopInfo("123", "02", "", "1000", "", result.data(), "127.0.0.1", 4110),
              PEXA_ERR_ARGUMENT);
    EXPECT_EQ(Lib().DownShopInfo("1;2", "02", "1000000001", "1000", "", result.data(), "127.0.0.1", 4110),
              PEXA_ERR_ARGUMENT);
}

} // namespace
