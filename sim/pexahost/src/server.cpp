/*
 * Sets up a certificate authority and a server certificate on disk, then serves TLS requests on
 * two listening ports, one thread per connection. EnsureCertificates reuses ca.pem and ca.key when
 * both load and match, otherwise regenerates them, and on every call issues a new server key and
 * certificate signed by that CA. Start loads the server files into an SSL_CTX, binds the approval
 * and download listeners and tells the Engine the bound approval port, so it must precede Run. Run
 * polls both listeners and hands each accepted socket to Impl::Serve on its own thread. Serve
 * reads one frame, answers it through the Engine or with a wrong-port error, and closes. Finished
 * threads are joined by Reap during Run, and every remaining thread is joined when Run returns or
 * the Server is destroyed.
 */
#include "pexahost/server.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pexahost {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Any path that stat can reach counts as existing, a directory included.
bool FileExists(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0;
}

// The mode is applied only when the file is created, so an existing file keeps its permissions
// while its contents are truncated. The callback must return 1 on success, as the PEM_write_*
// functions do. The fclose result is checked too, so a failed flush of buffered data still reports
// false. Once fdopen succeeds, fclose also closes fd.
bool WritePem(const std::string& path, bool secret, const std::function<int(FILE*)>& write)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0)
        return false;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return false;
    }
    const bool ok = write(f) == 1;
    return fclose(f) == 0 && ok;
}

// The context carries both the issuer and the subject, so values such as "hash" (subject key
// identifier) can be computed from the certificate. X509_add_ext stores its own copy of the
// extension at the end of the list, which is why the local one is freed either way.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// With a null issuer the certificate is self-signed: its issuer name is its own subject, and it is
// signed with key. Any failure, whether in an extension or in signing, yields an empty pointer.
// san is used only for a non-CA certificate.
Cert MakeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca,
              const std::string& san)
{
    Cert cert(X509_new(), X509_free);
    if (!cert)
        return cert;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // 63 random bits keep the serial non-negative and below 2^63.
    BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()));
    // The version field counts from zero, so 2 marks an X.509 v3 certificate, which extensions
    // require.
    X509_set_version(cert.get(), 2);
    // Validity starts one hour in the past, so a peer whose clock is slightly behind still accepts
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    // The lifetime uses 365-day years: a CA lasts 10*365*24*3600 = 315,360,000 seconds, and a
    // server certificate lasts 63,072,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), ca ? 10L * 365 * 24 * 3600 : 2L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pexahost simulator"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (ca) {
        ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             AddExt(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing uses the issuer's key when one is given, and otherwise the certificate's own key.
    if (!ok || X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        cert.reset();
    return cert;
}

// The buffer holds 16 bytes, which is enough for the IPv6 form. Text that parses as either family
// counts as an IP.
bool IsIp(const std::string& host)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Binds IPv4 only. Port 0 lets the kernel choose a port, and getsockname then reports the real one
// through boundPort. On failure the result is -1, error holds the message and the socket is
// closed. The backlog is 16 pending connections.
int Listen(const std::string& bind, int port, int& boundPort, std::string& error)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, bind.c_str(), &addr.sin_addr) != 1) {
        error = "invalid bind address " + bind;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        error = "cannot listen on " + bind + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    boundPort = ntohs(addr.sin_port);
    return fd;
}

} // namespace

// The mkdir result is ignored, so an existing directory is fine. The CA is regenerated,
// overwriting both CA files, whenever either file is missing or unreadable or the key does not
// match the certificate. A CA copy exported earlier then no longer verifies. The server key and
// certificate are rebuilt on every call, so their subject alternative names always follow the
// current hostName.
bool EnsureCertificates(const std::string& dir, const std::string& hostName, Certificates& out,
                        std::string& error)
{
    mkdir(dir.c_str(), 0700);
    const std::string caFile = dir + "/ca.pem", caKeyFile = dir + "/ca.key";
    out.caFile = caFile;
    out.certFile = dir + "/server.pem";
    out.keyFile = dir + "/server.key";
    PKey caKey(nullptr, EVP_PKEY_free);
    Cert ca(nullptr, X509_free);
    if (FileExists(caFile) && FileExists(caKeyFile)) {
        FILE* f = fopen(caKeyFile.c_str(), "r");
        if (f) {
            caKey.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
            fclose(f);
        }
        f = fopen(caFile.c_str(), "r");
        if (f) {
            ca.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
            fclose(f);
        }
    }
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey)
            return error = "cannot create the CA key", false;
        ca = MakeCert(caKey.get(), "pexahost test CA", nullptr, nullptr, true, "");
        if (!ca)
            return error = "cannot create the CA certificate", false;
        if (!WritePem(caKeyFile, true,
                      [&](FILE* f) {
                          return PEM_write_PrivateKey(f, caKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
                      }) ||
            !WritePem(caFile, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()); }))
            return error = "cannot write the CA into " + dir, false;
    }
    PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    // The names clients may use: localhost and the host name given (by default 127.0.0.1).
    std::string san = "DNS:localhost";
    if (!hostName.empty() && hostName != "localhost")
        san += (IsIp(hostName) ? ",IP:" : ",DNS:") + hostName;
    // If key generation failed, an empty certificate falls into the same error as a signing
    // failure.
    Cert cert =
        key ? MakeCert(key.get(), "pexahost", ca.get(), caKey.get(), false, san) : Cert(nullptr, X509_free);
    if (!cert)
        return error = "cannot create the server certificate", false;
    if (!WritePem(out.keyFile, true,
                  [&](FILE* f) {
                      return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                  }) ||
        !WritePem(out.certFile, false, [&](FILE* f) { return PEM_write_X509(f, cert.get()); }))
        return error = "cannot write the server certificate into " + dir, false;
    return true;
}

// Holds the state shared by the accept loop and the connection threads. The Engine is held by
// reference and must outlive the Server. Threads reach this object through a raw pointer, so it
// may be deleted only after Reap(true).
struct Server::Impl
{
    Engine& engine;
    ServerOptions options;
    SSL_CTX* ctx = nullptr;
    // Both stay -1 until Start opens them. The destructor closes only those that are open.
    int approvalFd = -1, downloadFd = -1;
    struct Conn
    {
        std::thread thread;
        // Shared with the thread, which sets it after Serve returns, so the accept loop can tell
        // which threads can be joined without blocking.
        std::shared_ptr<std::atomic<bool>> done;
    };
    // A list lets Reap erase joined entries in place while it walks the rest.
    std::list<Conn> conns;

    Impl(Engine& e, ServerOptions o) : engine(e), options(std::move(o)) {}

    // Handles exactly one request per connection and always closes fd. The socket timeouts bound
    // the handshake and each read or write; for example, ioTimeoutMs 2500 gives {2 s, 500000 µs}.
    // The deadline is checked only before each read, and a read can block for up to another
    // ioTimeoutMs, so a slow sender can hold the thread for about twice that time.
    void Serve(int fd, bool download, std::string peer, std::chrono::steady_clock::time_point accepted)
    {
        timeval tv{options.ioTimeoutMs / 1000, (options.ioTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx);
        if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            std::string in;
            char buf[4096];
            pexa::proto::Frame request;
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(options.ioTimeoutMs);
            for (;;) {
                // The whole buffer is parsed again after each read. An incomplete frame falls
                // through to the next read, and a Bad one ends the connection without an answer.
                const auto pr = pexa::proto::ParseFrame(in, request);
                if (pr.state == pexa::proto::ParseState::Complete) {
                    pexa::proto::Frame answer;
                    bool lost = false;
                    int delayMs = 0;
                    // A download connection accepts only service "SI", and an approval connection
                    // accepts every other service. A mismatch echoes the request, marked as an
                    // answer with status 9003, and never reaches the Engine.
                    const bool wrongPort = download != (request.service == "SI");
                    if (wrongPort) {
                        answer = request;
                        answer.answer = true;
                        answer.status = "9003";
                        answer.body = "SERVICE NOT ON THIS PORT";
                    } else {
                        // The Engine may ask for the answer to be delayed or withheld through lost
                        // and delayMs.
                        answer = engine.Handle(request, peer, &lost, &delayMs, accepted);
                    }
                    // A slow host: the approval stands, its answer comes late.
                    if (delayMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                    if (lost) {
                        // The approval stands at the host; its answer is lost on the way.
                        break;
                    }
                    std::string wire;
                    size_t written = 0;
                    // If the frame cannot be built, nothing is written and the connection is
                    // simply shut down.
                    if (pexa::proto::BuildFrame(answer, wire))
                        SSL_write_ex(ssl, wire.data(), wire.size(), &written);
                    // Sends close_notify once without waiting for the peer's reply.
                    SSL_shutdown(ssl);
                    break;
                }
                if (pr.state == pexa::proto::ParseState::Bad || std::chrono::steady_clock::now() > deadline)
                    break;
                size_t got = 0;
                if (SSL_read_ex(ssl, buf, sizeof buf, &got) != 1)
                    break;
                in.append(buf, got);
            }
        }
        // OpenSSL's error queue is per thread, so this clears whatever the failed handshake or I/O
        // left on this connection's thread.
        ERR_clear_error();
        if (ssl)
            SSL_free(ssl);
        close(fd);
    }

    // With all false, only threads whose done flag is set are joined, so this never blocks on a
    // connection still in progress. With all true, it waits for each Serve to finish, which its
    // timeouts and any Engine delay bound.
    void Reap(bool all)
    {
        for (auto it = conns.begin(); it != conns.end();) {
            if (all || *it->done) {
                it->thread.join();
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Only stores the options. No socket or TLS context exists until Start.
Server::Server(Engine& engine, ServerOptions options) : m_impl(new Impl(engine, std::move(options))) {}

// Threads are joined first because they still use ctx, the Engine and this Impl. Only then are the
// listeners closed and the context and Impl freed.
Server::~Server()
{
    m_impl->Reap(true);
    if (m_impl->approvalFd >= 0)
        close(m_impl->approvalFd);
    if (m_impl->downloadFd >= 0)
        close(m_impl->downloadFd);
    SSL_CTX_free(m_impl->ctx);
    delete m_impl;
}

// Ignoring SIGPIPE for the whole process makes a write to a closed peer return an error instead of
// ending the program. If the download listener fails, the approval listener stays open until the
// destructor. The Engine receives the bound approval port, which differs from the configured one
// when 0 was requested.
bool Server::Start(std::string& error)
{
    signal(SIGPIPE, SIG_IGN);
    m_impl->ctx = SSL_CTX_new(TLS_server_method());
    if (!m_impl->ctx)
        return error = "cannot create the TLS context", false;
    SSL_CTX_set_min_proto_version(m_impl->ctx, TLS1_2_VERSION);
    const Certificates& c = m_impl->options.certificates;
    if (SSL_CTX_use_certificate_file(m_impl->ctx, c.certFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_impl->ctx, c.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        return error = "cannot load " + c.certFile + " / " + c.keyFile, false;
    }
    m_impl->approvalFd = Listen(m_impl->options.bind, m_impl->options.approvalPort, m_approvalPort, error);
    if (m_impl->approvalFd < 0)
        return false;
    m_impl->downloadFd = Listen(m_impl->options.bind, m_impl->options.downloadPort, m_downloadPort, error);
    if (m_impl->downloadFd < 0)
        return false;
    m_impl->engine.SetApprovalPort(m_approvalPort);
    return true;
}

// Runs until stop is set or, when seconds is positive, until that many seconds have passed;
// seconds <= 0 means no time limit. The 200 ms poll timeout bounds how late the stop flag and the
// time limit are noticed, and finished threads are reaped on every pass.
void Server::Run(const std::atomic<bool>& stop, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        pollfd fds[2] = {{m_impl->approvalFd, POLLIN, 0}, {m_impl->downloadFd, POLLIN, 0}};
        m_impl->Reap(false);
        if (poll(fds, 2, 200) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const auto accepted = std::chrono::steady_clock::now();
            // Threads that are finished but not yet reaped still count toward the limit. With
            // maxConnections 4 and four entries in conns, a fifth socket is closed before any TLS
            // handshake.
            if (static_cast<int>(m_impl->conns.size()) >= m_impl->options.maxConnections) {
                close(fd);
                continue;
            }
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
            auto done = std::make_shared<std::atomic<bool>>(false);
            Impl* impl = m_impl;
            // fds[1] is the download listener, so connections from it are checked for service "SI"
            // in Serve.
            const bool download = i == 1;
            // The lambda copies everything it needs, including the peer address as a std::string,
            // so nothing refers to this loop's locals once the thread runs.
            m_impl->conns.push_back(
                Impl::Conn{std::thread([impl, fd, download, done, accepted, p = std::string(ip)] {
                               impl->Serve(fd, download, p, accepted);
                               *done = true;
                           }),
                           done});
        }
    }
    m_impl->Reap(true);
}

} // namespace pexahost
