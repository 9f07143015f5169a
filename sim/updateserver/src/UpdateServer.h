#pragma once
// A web server for update manifests and archives: serves the files below a
// root folder over HTTP or HTTPS (GET and HEAD, one request per connection)
// and misbehaves on demand for chosen files.

#include <QHash>
#include <QString>
#include <QTcpServer>

#include "TestCertificate.h"

namespace updateserver {

enum class Fault {
    None,
    Length,   // HEAD announces a content length 7 bytes longer than the file
    Cut,      // GET announces the whole file, sends half of it and closes
    Slow,     // the body arrives in small pieces with pauses between them
    NotFound, // 404 for a file that exists
    Tamper,   // one byte in the middle of the body is changed; the length stays
};

// "length", "cut", "slow", "404", "tamper"; nullopt-like Fault::None for others.
bool parseFault(const QString& name, Fault* fault);

struct ServerOptions
{
    QString root;
    bool https = false;
    TestCertificate certificate;  // used when https
    QHash<QString, Fault> faults; // by file name (the last part of the path); "*" for every file
};

class UpdateServer final : public QTcpServer
{
    Q_OBJECT
public:
    explicit UpdateServer(ServerOptions options, QObject* parent = nullptr);
    const ServerOptions& options() const { return m_options; }
    Fault faultFor(const QString& fileName) const;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    ServerOptions m_options;
};

} // namespace updateserver
