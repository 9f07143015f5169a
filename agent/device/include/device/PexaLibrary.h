#pragma once
// The few entry points of the Pexa library that the device component calls,
// behind a seam: `LoadDll` fills them from the shared library found by name,
// tests put their own functions in. An empty function is an entry point the
// library does not have; its caller fails as when the call fails.
//
// The library never relies on the process's current directory: every call
// that works with files gets the folder to work in.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace device {

struct PexaApi
{
    // Chip data of a QR payment: `qr` is the code's text, `request` the data of
    // the last card-read request. Result: output length (> 0), or <= 0.
    std::function<int(std::string_view qr, std::string_view request, std::string& out)> GetQRChipData;
    // Decrypts signature data under a signature key into a 1,086-byte bitmap
    // file, the library working in `folder`. Result: negative on failure.
    std::function<int(std::string_view key, std::string_view data, std::string& out,
                      const std::string& folder)>
        DecryptDSC;
    // Encrypts a 1,086-byte bitmap file ("DK" on screen, "DJ" pad) under a
    // signature key. Result: the length of the signature data, or negative.
    std::function<int(std::string_view mode, std::string_view key, std::string_view image, std::string& out,
                      const std::string& folder)>
        EncryptDSC;
    // One approval exchange with the VAN host (`Pexa_Approval`): mode, record
    // text, the caller's two identifiers, host, port and line flag; the
    // answer items and the error text come back. Result: 0 answered, < 0 failure.
    std::function<int(int mode, std::string_view record, std::string_view ident1, std::string_view ident2,
                      const std::string& host, int port, int lineFlag, std::string& answer,
                      std::string& error, const std::string& folder)>
        Approval;
    // Printer raster of a signature bitmap file (`Pexa_Bmp2RowData`): "$" and
    // 2,048 hexadecimal digits. A relative file name resolves in `folder`.
    // Result: the text's length, or < 0.
    std::function<int(const std::string& bmpFile, std::string& rasterText, const std::string& folder)>
        Bmp2RowData;
    // A record text as the VAN telegram of the bridge and relay libraries
    // (`Pexa_MessageSend`), upper-case hexadecimal. Result: its length, or < 0.
    std::function<int(std::string_view record, std::string& hex)> MessageSend;
    // An answer telegram (hexadecimal) as answer items (`Pexa_MessageRecv`).
    // Result: the answer text's length, or < 0.
    std::function<int(std::string_view hex, std::string& answer)> MessageRecv;
    // A POS-supplied signature image ("$" + hexadecimal of a bitmap file) as a
    // finished signature record (`Pexa_BmpData2SignData`); `code` is the 7-digit
    // device code. Result: the record's length, or < 0 for an invalid image.
    std::function<int(std::string_view image, std::string_view code, std::string& record)> BmpData2SignData;
    // The merchant download (`Pexa_DownShopInfo`): the result text (up to 1,023
    // characters) is the record or the error text. Result: 0 success, < 0 failure.
    std::function<int(const std::string& businessNo, const std::string& kind, const std::string& terminalNo,
                      const std::string& vendorCode, const std::string& phone, const std::string& host,
                      int port, std::string& result)>
        DownShopInfo;
};

// A loaded shared library and the entry points resolved from it.
class PexaLibrary final
{
public:
    PexaLibrary();
    ~PexaLibrary();
    PexaLibrary(const PexaLibrary&) = delete;
    PexaLibrary& operator=(const PexaLibrary&) = delete;

    // Loads `path` ("./Pexa.Dll" means libpexa.so next to the executable) and
    // resolves the entry points by name. False when the file cannot be loaded.
    bool load(std::string_view path, std::string* error = nullptr);
    void unload();
    bool loaded() const { return m_handle != nullptr; }
    const PexaApi& api() const { return m_api; }

    // Where a Windows library name is looked for on this system.
    static std::string resolveLibraryPath(std::string_view path);

private:
    void* m_handle = nullptr;
    PexaApi m_api;
};

} // namespace device
