/*
 * vanrelay: carries one telegram to the approval host of the VAN "QUENTOR"
 * over TCP and returns the host's reply.
 *
 * The body of a request travels SEED-encrypted (ECB, padding 0x80 then
 * zero bytes) as upper-case hexadecimal text under one of ten keys, behind a
 * short clear header that names the key; every reply starts with four
 * decimal digits that count the bytes that follow.
 *
 * Settings (all in the QUENTOR folder: $QUENTOR_LOG_DIR when set, else
 * $XDG_STATE_HOME/Quentor_log, else ~/.local/state/Quentor_log):
 *   "QntSignOcx.INI", section "LOCAL_LOG": "LOG_WIN" (1 = no log files),
 *       "LOG_DATE" (days of logs to keep; 0 or less keeps all), "LOG_LEVEL"
 *       (0 = failures only, 1 = also diagnostic lines; default 1). Read once
 *       when the library is loaded, when old logs are also removed.
 *   "QntRelayKey.INI", section "QNT_KEY": "KEY_0" ... "KEY_9", the ten keys
 *       shared with the host, 16 printable ASCII characters each. Read on
 *       every call; a missing or malformed value fails the call before
 *       anything is sent and the day's log names the value.
 * Log: "vanrelay_YYYYMMDD.LOG" in the same folder (local date).
 *
 * Calls must not overlap (one approval at a time); a second caller waits
 * for the first to finish. Every buffer that held a telegram is wiped
 * before it is released. Buffers are owned and cleared by the caller.
 */
#ifndef VANRELAY_VANRELAY_H
#define VANRELAY_VANRELAY_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VANRELAY_CALL __stdcall
#define VANRELAY_API __declspec(dllexport)
#else
#define VANRELAY_CALL
#define VANRELAY_API __attribute__((visibility("default")))
#endif

/* Reply area of the agent for QNT_Approval_Berolt. */
#define VANRELAY_APPROVAL_REPLY_SIZE 4096
/* Room QNT_Van_ConnSndRcv may fill: 4,096 bytes for the clear variant and
 * 29 + 4,079 + 1 for the encrypted one. */
#define VANRELAY_RELAY_REPLY_SIZE 4109
/* Longest status text with its terminating zero. */
#define VANRELAY_STATUS_SIZE 32

/*
 * QNT_Approval_Berolt: the agent's approval call.
 *
 * request        in   telegram bytes (not zero-terminated)
 * request_length in   bytes in request, 0 ... 4,992
 * reply          out  receives the plain reply: as many bytes as the result,
 *                     at most VANRELAY_APPROVAL_REPLY_SIZE; no terminating zero
 * status         out  zero-terminated status text, VANRELAY_STATUS_SIZE bytes
 * host_address   in   dotted IPv4 text, used whole (up to 15 characters)
 * host_port      in   TCP port (16 bits used)
 * unused         in   not used; pass 0
 *
 * The key is the one of the last digit of the local time's seconds. The
 * connection waits at most 3 s, the reply at most 30 s.
 *
 * Result     status text              cause
 *   >= 0     "Good"                   plain reply length; reply received and decrypted
 *   -1       "IP_PORT ERROR"          empty host address
 *   -1       "Key Setting Error"      key table missing or malformed (nothing sent)
 *   -1       "Parameter Error"        request or reply pointer missing, negative length
 *   -2       "Server Connect Error"   connection not established
 *   -3       "Data Send Error"        sending failed, or request too long to frame
 *   -4       "Data Receive Error"     receiving failed or timed out, reply too
 *                                     large for the reply area or not decodable
 *   -101     "Data Recv Length Error" reply count of 10 or less
 */
VANRELAY_API int VANRELAY_CALL QNT_Approval_Berolt(const char* request, int request_length, char* reply,
                                                   char* status, const char* host_address, int host_port,
                                                   int unused);

/*
 * QNT_Van_ConnSndRcv: general send and receive of a telegram that carries its
 * own 29-byte header.
 *
 * host_address    in   dotted IPv4 text, used whole (up to 15 characters)
 * host_port       in   TCP port (16 bits used)
 * telegram        in   zero-terminated telegram
 * timeout_seconds in   receive time-out in seconds
 * reply           out  at least VANRELAY_RELAY_REPLY_SIZE bytes; receives as
 *                      many bytes as the result, no terminating zero
 *
 * Clear variant ("OVC" at bytes 4-6 and "78" at bytes 23-24, 0-based): the
 * telegram is sent unchanged and the reply passed back whole, its four count
 * digits included. Encrypted variant (every other telegram): byte 22 is the
 * key digit; bytes 0-28 go in clear, the rest encrypted; the reply comes
 * back as its 29 header bytes, the plaintext and a carriage return.
 *
 * Result: bytes written to reply, or
 *   -1    empty address; encrypted variant: telegram shorter than 29 bytes,
 *         key digit not "0"-"9", key table missing or malformed
 *   -2    no connection (within 3 s)
 *   -3    sending failed, or telegram too long to frame
 *   -4    receiving failed or timed out, reply too large or not decodable
 *   -101  encrypted variant: reply count of 29 or less
 */
VANRELAY_API int VANRELAY_CALL QNT_Van_ConnSndRcv(const char* host_address, int host_port,
                                                  const char* telegram, int timeout_seconds, char* reply);

#ifdef __cplusplus
}
#endif

#endif /* VANRELAY_VANRELAY_H */
