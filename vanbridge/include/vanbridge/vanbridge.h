/*
 * vanbridge: approvals through the VEL host.
 *
 * Plain C entry points, each exported twice: under its own name and with the
 * prefix VB_ (on Windows the VB_ twins use the standard calling convention;
 * on Linux both names are the same function and behave identically).
 *
 * Texts are single-byte strings in code page 949. The caller owns every
 * buffer and clears output buffers before the call: the library does not
 * always write a terminating zero. Calls must not overlap; a call made while
 * another is running waits for it.
 *
 * Files, all in $VANBRIDGE_DIR when set, else in the current directory:
 *   VEL_TR.ini     transaction serial number of the key-value approval
 *   vanbridge.ini  deployment values shared with the host ([VEL] DeriveTable,
 *                  DigestPrefix, SignKey) and [LOG] LOG_FILE=Y|N
 *   sign.bmp       signature bitmap of a key-value approval with an S30 item
 * Without valid deployment values a call sends nothing and answers -23.
 */
#ifndef VANBRIDGE_VANBRIDGE_H
#define VANBRIDGE_VANBRIDGE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VANBRIDGE_BUILDING)
#define VANBRIDGE_API __attribute__((visibility("default")))
#else
#define VANBRIDGE_API
#endif

/* Results of the key-value approval. */
#define VANBRIDGE_KV_OK 0             /* exchange completed; reply in reply */
#define VANBRIDGE_NO_CONNECTION (-23) /* no connection to the host; nothing sent */
#define VANBRIDGE_KV_NOT_CANCELLED 97 /* failed after connecting; S02 not eligible for cancellation */
#define VANBRIDGE_KV_CANCEL_FAILED 98 /* failed; the automatic cancellation failed too */
#define VANBRIDGE_KV_CANCELLED 99     /* failed; the automatic cancellation completed */

/* Results of the telegram approval (message text in parentheses, CP949). */
#define VANBRIDGE_TG_OK 0                /* "정상적으로 응답전문 수신" */
#define VANBRIDGE_TG_FAILED (-1)         /* "접속 후 비정상 종료" (not from Beroltas) */
#define VANBRIDGE_TG_NOT_CANCELLED (-97) /* "Timeout발생 후 DLL에서 자동 망상 비대상" */
#define VANBRIDGE_TG_CANCEL_FAILED (-98) /* "Timeout발생 후 DLL에서 자동 망상 처리가 Timeout 됨" */
#define VANBRIDGE_TG_CANCELLED (-99)     /* "Timeout발생 후 DLL에서 자동 망상 처리 됨" */

/*
 * Key-value approval.
 *   reqKind     in      request kind; only logged (the terminal check passes 3)
 *   record      in/out  approval record "S01=..;S02=..;": sent after the
 *                       library's own "S00=nnnnnn;" item; overwritten with zero
 *                       bytes over its string length before return
 *   sendLen     in      number of bytes of record to send (may reach past its
 *                       terminating zero; those bytes are sent as they are)
 *   signText    in      inline signature, appended as "S30=$" text ";"; "" for none
 *   s31Text     in      appended as "S31=" text ";"; "" for none
 *   unused6             not used
 *   reply       out     the reply up to its first zero byte, without a
 *                       terminating zero; room for 2,048 bytes
 *   unused8             not used
 *   hostIp      in      host address, dotted IPv4
 *   hostPort    in      host port
 *   signOption  in      "LOTB" or "LGFB", four digits n, then n characters naming a
 *                       signature bitmap file; any other text: no option. Without
 *                       an option a non-empty S30 item in record attaches "sign.bmp".
 * Result: 0, -23, 97, 98 or 99 (above). When the exchange fails after the
 * connection was made, an S02 of "D1", "I1", "B1" or "M5" makes the library
 * resend the request as a cancellation ("R2"; "H4" for "B1"; "M6" for "M5" with
 * S04 "KT"); the reply of a completed cancellation has R12 emptied.
 */
VANBRIDGE_API int VEL_KApproval(int reqKind, char* record, int sendLen, const char* signText,
                                const char* s31Text, const char* unused6, char* reply, int unused8,
                                const char* hostIp, int hostPort, const char* signOption);
/* The same with two further arguments that are not used. */
VANBRIDGE_API int VB_VEL_KApproval(int reqKind, char* record, int sendLen, const char* signText,
                                   const char* s31Text, const char* unused6, char* reply, int unused8,
                                   const char* hostIp, int hostPort, const char* signOption, int unused12,
                                   const char* unused13);

/*
 * Telegram approval, one entry point per customer build.
 *   unused1             not used (the agent passes 1)
 *   telegram    in/out  telegram prepared by the caller, sent unchanged;
 *                       overwritten with zero bytes over its string length
 *   telegramLen in      bytes to send; Beroltas only, the others send strlen(telegram)
 *   signKind    in      "B": signData names a 1,086-byte signature bitmap file;
 *                       "K": signData holds a ready signature block of signLen bytes
 *   signLen     in      0 or less: no signature block
 *   signData    in      see signKind
 *   unused7, unused8    not used
 *   reply       out     at least 2,048 bytes: the decrypted reply followed by zero
 *                       bytes, or an unframed reply byte for byte
 *   message     out     at least 51 bytes: the result message with its zero
 *   hostIp      in      host address, dotted IPv4
 *   hostPort    in      host port
 *   unused13, unused14  not used
 *   replyLen    out     5 bytes: the four length digits of a framed reply and a
 *                       zero; untouched for an unframed reply
 * Result: 0, -1 (not Beroltas), -23, and for Beroltas -97, -98, -99: after a
 * failure following the connection, a telegram whose bytes 11-12 are "I1" or
 * "D1" is resent once with byte 13 set to "R".
 */
#define VANBRIDGE_TELEGRAM_ARGS                                                                              \
    int unused1, char *telegram, int telegramLen, const char *signKind, int signLen, const char *signData,   \
        const char *unused7, int unused8, char *reply, char *message, const char *hostIp, int hostPort,      \
        int unused13, const char *unused14, char *replyLen
VANBRIDGE_API int VEL_Approval_Beroltas(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VEL_Approval_Corvinta(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VEL_Approval_Mirelo(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VEL_Approval_Sunvale(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VB_VEL_Approval_Beroltas(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VB_VEL_Approval_Corvinta(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VB_VEL_Approval_Mirelo(VANBRIDGE_TELEGRAM_ARGS);
VANBRIDGE_API int VB_VEL_Approval_Sunvale(VANBRIDGE_TELEGRAM_ARGS);

/*
 * Terminal check: sends a fixed key-value request with s05 as item S05 and s09
 * as item S09. Result: 1 when the host's answer code R07 is "0000", else 0.
 */
VANBRIDGE_API int CheckTID(const char* hostIp, int hostPort, const char* s05, const char* s09);
VANBRIDGE_API int VB_CheckTID(const char* hostIp, int hostPort, const char* s05, const char* s09);

#ifdef __cplusplus
}
#endif

#endif /* VANBRIDGE_VANBRIDGE_H */
