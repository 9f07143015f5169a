/*
 * Binds the Pexa library into the core: PSHA256 becomes TGV's digest, and BIN requests go to
 * Pexa_Approval_BIN. The BIN call writes into fixed-size zeroed buffers; their text is copied out
 * and the receive buffer is wiped.
 */
#include "PexaBinding.h"

#include <string>
#include <vector>

#include "common/wipe.h"
#include "config/TGV.h"
#include "intake/AgentCore.h"
#include "pexa/pexa.h"

void BindPexaLibrary(intake::AgentCore& core)
{
    config::TGV::SetPSHA256([](const unsigned char* input, int length, unsigned char* output) {
        return PSHA256(input, length, output);
    });
    core.SetBinRequest([](const std::string& request, const std::string& host, int port,
                          std::string& received, std::string& error) {
        std::vector<char> receive(PEXA_BIN_RECV_SIZE, '\0');
        std::vector<char> failure(PEXA_BIN_ERROR_SIZE, '\0');
        const int result = Pexa_Approval_BIN(1, request.c_str(), static_cast<int>(request.size()), "", "", 1,
                                             receive.data(), failure.data(), host.c_str(), port, 1, "", "");
        // The last byte is forced to NUL so the copy stops inside the buffer even when the library
        // fills it completely.
        receive.back() = '\0';
        failure.back() = '\0';
        received = receive.data();
        error = failure.data();
        common::WipeBuffer(receive.data(), receive.size());
        return result;
    });
}
