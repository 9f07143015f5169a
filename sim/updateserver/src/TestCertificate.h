#pragma once
// A throw-away certificate authority and a server certificate it signed for
// 127.0.0.1, ::1 and localhost, made fresh at every start. Clients trust the
// authority's certificate (written to a file) and nothing else.

#include <string>

namespace updateserver {

struct TestCertificate
{
    std::string caPem;   // the authority's certificate
    std::string certPem; // the server's certificate
    std::string keyPem;  // the server's private key
};

// Empty fields and *error set on failure.
TestCertificate makeTestCertificate(std::string* error);

} // namespace updateserver
