#pragma once
// The blocking TCP exchange with the QUENTOR host.

#include <cstddef>
#include <span>
#include <string>

#include "scrub.h"

namespace vanrelay {

// Opens a TCP connection to a dotted IPv4 address (the text is used whole,
// up to 15 characters), waiting at most connectTimeoutMs. Returns the
// socket, or -1.
int connectHost(const char* address, int port, int connectTimeoutMs);

// Sends every byte; a send that would block waits 50 ms and goes on with the
// rest, within deadlineMs overall. False on failure.
bool sendAll(int fd, std::span<const unsigned char> bytes, int deadlineMs);

enum class ReceiveResult {
    Ok,
    Failed,
};

// Receives one reply framed by four count digits, count digits included,
// within timeoutMs, into at most `area` bytes; a count that does not fit the
// area fails before the rest is read. The loop gives up after 100 rounds.
ReceiveResult receiveFramed(int fd, int timeoutMs, std::size_t area, SecureBytes& out);

void closeSocket(int& fd);

} // namespace vanrelay
