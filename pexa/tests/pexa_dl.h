/*
 * Opens libpexa by file name with dlopen and gives each entry point a pointer field whose type is
 * taken with decltype from the matching declaration in pexa/pexa.h, so every call through a field
 * is checked against that prototype. The constructor looks up each field by its exported name and
 * throws std::runtime_error as soon as the library cannot be opened or one name is not found, so a
 * PexaDl that finishes constructing has every field set. The destructor closes the handle, and
 * copying is deleted so only one object ever closes it.
 */
#pragma once
// libpexa loaded by file name and its entry points looked up by name, as the
// agent and the device component do.
#include "pexa/pexa.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

struct PexaDl
{
    void* handle = nullptr;
    decltype(&Pexa_SetLibDir) SetLibDir = nullptr;
    decltype(&Pexa_Approval) Approval = nullptr;
    decltype(&Pexa_Approval_BIN) ApprovalBin = nullptr;
    decltype(&Pexa_ReserveSerial) ReserveSerial = nullptr;
    decltype(&Pexa_CancelBySerial) CancelBySerial = nullptr;
    decltype(&Pexa_MessageSend) MessageSend = nullptr;
    decltype(&Pexa_MessageRecv) MessageRecv = nullptr;
    decltype(&Pexa_DownShopInfo) DownShopInfo = nullptr;
    decltype(&Pexa_BmpData2SignData) BmpData2SignData = nullptr;
    decltype(&Pexa_Bmp2RowData) Bmp2RowData = nullptr;
    decltype(&::PSHA256) Sha256 = nullptr;
    decltype(&::EncryptDSC) Encrypt = nullptr;
    decltype(&::DecryptDSC) Decrypt = nullptr;
    decltype(&::GetRsa3DesKey) Rsa3DesKey = nullptr;
    decltype(&::GetRasEncData) RasEnc = nullptr;
    decltype(&::GetRasDecData) RasDec = nullptr;
    decltype(&::GetQRChipData) QrChipData = nullptr;

    // dlsym returns void*, which is cast to the field's own pointer type; a null result throws
    // with the symbol's name, so a library that lacks any single entry point fails construction.
    template <typename F> void Bind(F& f, const char* name)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f)
            throw std::runtime_error(std::string("missing entry point ") + name);
    }

    explicit PexaDl(const char* file)
    {
        // RTLD_NOW resolves all of the library's undefined symbols during dlopen, so a missing
        // dependency fails here with dlerror's message rather than at a later call; RTLD_LOCAL
        // keeps its symbols from resolving those of libraries opened afterwards.
        handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(dlerror());
        Bind(SetLibDir, "Pexa_SetLibDir");
        Bind(Approval, "Pexa_Approval");
        Bind(ApprovalBin, "Pexa_Approval_BIN");
        Bind(ReserveSerial, "Pexa_ReserveSerial");
        Bind(CancelBySerial, "Pexa_CancelBySerial");
        Bind(MessageSend, "Pexa_MessageSend");
        Bind(MessageRecv, "Pexa_MessageRecv");
        Bind(DownShopInfo, "Pexa_DownShopInfo");
        Bind(BmpData2SignData, "Pexa_BmpData2SignData");
        Bind(Bmp2RowData, "Pexa_Bmp2RowData");
        Bind(Sha256, "PSHA256");
        Bind(Encrypt, "EncryptDSC");
        Bind(Decrypt, "DecryptDSC");
        Bind(Rsa3DesKey, "GetRsa3DesKey");
        Bind(RasEnc, "GetRasEncData");
        Bind(RasDec, "GetRasDecData");
        Bind(QrChipData, "GetQRChipData");
    }
    ~PexaDl()
    {
        if (handle)
            dlclose(handle);
    }
    PexaDl(const PexaDl&) = delete;
    PexaDl& operator=(const PexaDl&) = delete;
};

// The agent's fixed 11-digit check string: the numbers 1 to 10 one after another.
inline constexpr const char* kFixedDigits = "12345678910";
