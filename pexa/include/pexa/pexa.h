/*
 * libpexa: approval through the PEXA host, telegram conversion for the VAN
 * libraries, signature conversion and protection, merchant download, QR chip
 * data and SHA-256.
 *
 * Conventions of every entry point
 * - Plain C functions; text arguments are zero-terminated single-byte strings
 *   (code page 949). NULL for an input text reads as "".
 * - Output buffers belong to the caller. Each entry point names the size it
 *   writes at most (terminating zero included); a result that would not fit is
 *   an error (PEXA_ERR_BUFFER), never a longer write.
 * - Results: 0 or a positive length on success, a negative PEXA_ERR_* code on
 *   failure. Where an error buffer is passed, it receives a text for the user.
 * - The library never changes the process's current directory. Its settings
 *   files (CA file, signature secret, ...) live in the library folder:
 *   $PEXA_LIB_DIR, else <program folder>/VAN/PEXA ($ORVANTIS_HOME/VAN/PEXA),
 *   the same for every caller of a deployment. Relative file names passed to a
 *   call resolve against the working folder: the one given to Pexa_SetLibDir on
 *   the calling thread, else the program folder. docs/pexa-library.md lists the
 *   files and keys.
 * - Entry points may be called from several threads; none keeps a working
 *   buffer between calls.
 */
#ifndef PEXA_PEXA_H
#define PEXA_PEXA_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PEXA_BUILDING)
#define PEXA_API __attribute__((visibility("default")))
#else
#define PEXA_API
#endif

/* Result codes. */
#define PEXA_OK 0
#define PEXA_ERR_ARGUMENT (-1) /* missing or invalid argument */
#define PEXA_ERR_BUFFER (-2)   /* the result does not fit the caller's buffer */
#define PEXA_ERR_FORMAT (-3)   /* input (or a host answer) has the wrong shape */
#define PEXA_ERR_SETTINGS (-4) /* settings file, CA file or secret unusable */
#define PEXA_ERR_CONNECT (-5)  /* no connection, or it broke */
#define PEXA_ERR_TLS (-6)      /* TLS handshake or host certificate refused */
#define PEXA_ERR_TIMEOUT (-7)  /* no answer in time */
#define PEXA_ERR_HOST (-8)     /* the host answered with an error status */
#define PEXA_ERR_CRYPTO (-9)   /* protected data does not authenticate ("MAC Error") */
#define PEXA_ERR_INTERNAL (-10)

/* Buffer sizes the callers provide (terminating zero included). */
#define PEXA_ANSWER_SIZE 4097    /* Pexa_Approval answer and error, Pexa_MessageRecv answer */
#define PEXA_BIN_RECV_SIZE 40960 /* Pexa_Approval_BIN received text */
#define PEXA_BIN_ERROR_SIZE 4096 /* Pexa_Approval_BIN error text */
#define PEXA_TELEGRAM_SIZE 4096  /* Pexa_MessageSend output */
#define PEXA_SHOP_RESULT_SIZE 1024
#define PEXA_SIGNDATA_SIZE 4096 /* Pexa_BmpData2SignData output */
#define PEXA_RASTER_SIZE 1024   /* Pexa_Bmp2RowData raw rows */
#define PEXA_RASTER_TEXT_SIZE 3072
#define PEXA_SIGN_BMP_SIZE 1086 /* signature bitmap file; EncryptDSC/DecryptDSC output */
#define PEXA_SHA256_SIZE 32
#define PEXA_QR_OUT_SIZE 4096
#define PEXA_KEYSTATE_SIZE 64    /* GetRsa3DesKey key state */
#define PEXA_RSA_OUT_SIZE 2048   /* GetRsa3DesKey wrapped key text */
#define PEXA_FRAME_OUT_SIZE 8192 /* GetRasEncData / GetRasDecData output */

/*
 * Pexa_SetLibDir - sets the working folder of the calling thread: where
 * relative file names of later calls on this thread resolve (what a caller
 * would otherwise switch the current directory to). Settings and the
 * signature secret stay in the library folder.
 * folder: in; an absolute folder, or NULL/"" to go back to the program folder.
 * Result: PEXA_OK.
 */
PEXA_API int Pexa_SetLibDir(const char* folder);

/*
 * Pexa_ReserveSerial - takes the host protocol serial of the calling thread's
 * next Pexa_Approval now, so that the caller can record it before the request
 * leaves (and cancel it later by that serial).
 * serial:    out, 9 bytes; the 8-digit serial and a terminating zero.
 * Result:    PEXA_OK; PEXA_ERR_ARGUMENT without a buffer. The reservation is
 *            used by the next Pexa_Approval on the same thread, or replaced by
 *            the next reservation.
 */
PEXA_API int Pexa_ReserveSerial(char* serial);

/*
 * Pexa_CancelBySerial - asks the PEXA host to cancel whatever it approved for
 * the approval request with this serial and terminal id (service "CX"). The
 * host acknowledges whether or not it had approved it.
 * serial:     in; the 8-digit serial of the original request.
 * terminalId: in; the terminal id the original request was sent under.
 * outcome:    out, PEXA_ANSWER_SIZE bytes; the host's text: "CANCELLED",
 *             "NOT APPROVED", "ALREADY CANCELLED" or "UNKNOWN SERIAL"; the
 *             error text when the result is negative.
 * host, port, lineFlag: in; as for Pexa_Approval.
 * Result:     0 the host cancelled the approval; 1 there was nothing to cancel
 *             (never approved, unknown serial); 2 it was cancelled before;
 *             < 0 failure (not acknowledged: the caller tries again later).
 */
PEXA_API int Pexa_CancelBySerial(const char* serial, const char* terminalId, char* outcome, const char* host,
                                 int port, int lineFlag);

/*
 * Pexa_Approval - one approval exchange with the PEXA host.
 * mode:      in; 3 (normal) or 6 (online, "OL" records). Other values: PEXA_ERR_ARGUMENT.
 * record:    in; the record text, items "Snn=value;" (S02 transaction code,
 *            S05 terminal id, ...). "S02=ED" is a key download: the answer
 *            carries "R07=0000" and the key data in "R13=".
 * recordLen: in; bytes of `record` to use (1..65536; stops at a zero byte).
 * ident1, ident2: in; identifiers of the caller (the agent passes "", the
 *            device component the VAN code); not sent.
 * mode2:     in; the mode again; ignored.
 * answer:    out, PEXA_ANSWER_SIZE bytes; the host's answer items
 *            "Rnn=value;" (R07 "0000" approved, another code refused).
 * error:     out, PEXA_ANSWER_SIZE bytes; the error text when the result is not 0.
 * host, port: in; the approval host's address and TCP port.
 * lineFlag:  in; the VAN row's line flag (0 or 1), passed to the host.
 * maker:     in; maker word ("PEXA"); not sent.
 * fixed:     in; the caller's fixed check string; not sent.
 * Result:    0 answered (approved or refused: read R07); 1 the simple-payment
 *            pre-approval record ("S04=ST", "S06=B T", "S08=B", "S12=0") whose
 *            barcode the host refused (answer and error are filled); < 0 failure.
 */
PEXA_API int Pexa_Approval(int mode, const char* record, int recordLen, const char* ident1,
                           const char* ident2, int mode2, char* answer, char* error, const char* host,
                           int port, int lineFlag, const char* maker, const char* fixed);

/*
 * Pexa_Approval_BIN - downloads the card-prefix (BIN) table.
 * mode:       in; 1.
 * request:    in; STX, "B", FS, terminal id, ETX.
 * requestLen: in; its length.
 * ident1, ident2, mode2, lineFlag, reserved1, reserved2: ignored.
 * received:   out, PEXA_BIN_RECV_SIZE bytes; the table text: 5 characters
 *             (STX, "BN", "01"), then FS-separated fields "0000", message, date
 *             (yyyymmdd), row count N, N rows "TID;BIN;CCD", an empty field and
 *             ETX. A refusal has a code other than "0000" and its message.
 * error:      out, PEXA_BIN_ERROR_SIZE bytes; error text when the result is < 0.
 * host, port: in; the host (the agent uses port 4120).
 * Result:     length of the received text, or < 0.
 */
PEXA_API int Pexa_Approval_BIN(int mode, const char* request, int requestLen, const char* ident1,
                               const char* ident2, int mode2, char* received, char* error, const char* host,
                               int port, int lineFlag, const char* reserved1, const char* reserved2);

/*
 * Pexa_MessageSend - converts a record text into a VAN telegram for vanbridge
 * and vanrelay (layout in pexa/telegram.h).
 * record, recordLen: in; the record text ("Snn=value;" items, S02 required).
 * ident1, ident2: in; ignored.
 * out:       out, PEXA_TELEGRAM_SIZE bytes; the telegram as upper-case hexadecimal text.
 * Result:    length of the hexadecimal text, or < 0.
 */
PEXA_API int Pexa_MessageSend(const char* record, int recordLen, const char* ident1, const char* ident2,
                              char* out);

/*
 * Pexa_MessageRecv - converts a VAN answer telegram back into answer items.
 * hex, hexLen: in; the answer telegram as hexadecimal text.
 * answer:    out, PEXA_ANSWER_SIZE bytes; "Rnn=value;" items.
 * Result:    length of the answer text, or < 0.
 */
PEXA_API int Pexa_MessageRecv(const char* hex, int hexLen, char* answer);

/*
 * Pexa_DownShopInfo - fetches the merchant record from the download service
 * and writes it to the registry (HKEY_CURRENT_USER)
 * "\SOFTWARE\PEXA\ShopInfo\<terminal number>\": string values "1200"
 * terminal id, "1300" business number, "1301" name, "1302" address, "1303"
 * representative, "1304" telephone, "3210" VAN host "/" port, and any further
 * four-digit values the service sends.
 * businessNo: in; business registration number (digits).
 * kind:       in; "02".
 * terminalNo: in; terminal number, 1..10 letters or digits.
 * vendorCode: in; POS vendor code.
 * phone:      in; shop telephone number.
 * result:     out, PEXA_SHOP_RESULT_SIZE bytes; the record as "nnnn=value;"
 *             items, or the error text.
 * host, port: in; the download service (the agent uses port 4110).
 * Result:     0 success, < 0 failure.
 */
PEXA_API int Pexa_DownShopInfo(const char* businessNo, const char* kind, const char* terminalNo,
                               const char* vendorCode, const char* phone, char* result, const char* host,
                               int port);

/*
 * Pexa_BmpData2SignData - turns a POS-supplied signature image into a
 * finished signature record.
 * image, imageLen: in; "$" + hexadecimal of a BMP file (1, 4, 8, 16, 24 or
 *            32 bits per pixel, uncompressed, up to 4096 x 4096); the "$" may be left out.
 * code:      in; the caller's 7-digit code; it becomes the record's device serial.
 * out:       out, PEXA_SIGNDATA_SIZE bytes; "$" + hexadecimal of the record:
 *            1D, "GP", a new 32-character signature key, the serial (20), the
 *            data length (4 BCD digits) and the protected 128 x 64 bitmap
 *            (as EncryptDSC makes it). The text starts "$1D4750".
 * Result:    length of the text, or < 0 (invalid image: PEXA_ERR_FORMAT).
 */
PEXA_API int Pexa_BmpData2SignData(const char* image, int imageLen, const char* code, char* out);

/*
 * Pexa_Bmp2RowData - printer raster of a signature bitmap file.
 * bmpFile:    in; a BMP file; a relative name ("./sign.bmp") resolves against
 *             the working folder (see Pexa_SetLibDir). Scaled to 128 x 64.
 * raster:     out, PEXA_RASTER_SIZE bytes; 64 rows of 16 bytes, top row first,
 *             bit 1 = printed dot, leftmost dot in the high bit.
 * rasterText: out, PEXA_RASTER_TEXT_SIZE bytes; "$" and the 2,048 upper-case
 *             hexadecimal digits of `raster` (its pairs start at character 2).
 * Result:     length of rasterText (2049), or < 0.
 */
PEXA_API int Pexa_Bmp2RowData(const char* bmpFile, char* raster, char* rasterText);

/*
 * PSHA256 - SHA-256 digest.
 * in, len: in; the bytes (the agent passes 16).
 * out:     out, PEXA_SHA256_SIZE bytes.
 * Result:  32, or < 0.
 */
PEXA_API int PSHA256(const unsigned char* in, int len, unsigned char* out);

/*
 * EncryptDSC - protects a signature bitmap file (authenticated encryption
 * under a key derived from the signature key and the deployment secret).
 * mode:   in; "DK" (on-screen) or "DJ" (pad); kept in the output.
 * key:    in; the signature key; its first 32 characters are used.
 * image:  in; exactly PEXA_SIGN_BMP_SIZE bytes.
 * out:    out, PEXA_SIGN_BMP_SIZE bytes; the signature data.
 * Result: its length (always above 22), or < 0 (PEXA_ERR_BUFFER for a bitmap
 *         too noisy to fit, PEXA_ERR_SETTINGS without a usable secret).
 */
PEXA_API int EncryptDSC(const char* mode, const char* key, const unsigned char* image, unsigned char* out);

/*
 * DecryptDSC - checks and opens signature data made by EncryptDSC.
 * key:    in; the signature key it was made with.
 * data, len: in; the signature data.
 * out:    out, PEXA_SIGN_BMP_SIZE bytes; the bitmap file.
 * Result: its length, or < 0 (PEXA_ERR_CRYPTO when any byte was changed or the key differs).
 */
PEXA_API int DecryptDSC(const char* key, const unsigned char* data, int len, unsigned char* out);

/*
 * GetRsa3DesKey - starts an encrypted session of the device TCP service: a new
 * triple-DES session key, wrapped for the peer with RSA-OAEP (SHA-256).
 * publicKey, len: in; the peer's RSA public key (PEM, at least 2048 bits); len 0
 *         uses the file named by [RSA] PUBLIC_KEY_FILE in PEXA.ini.
 * keyState: out, PEXA_KEYSTATE_SIZE bytes; the session state for the two calls below.
 * out:    out, PEXA_RSA_OUT_SIZE bytes; the wrapped key as hexadecimal text.
 * Result: length of the text, or < 0.
 */
PEXA_API int GetRsa3DesKey(const char* publicKey, int len, char* keyState, char* out);

/*
 * GetRasEncData - encrypts one frame under the session key (triple-DES CBC,
 * PKCS#7 padding, a random 8-byte IV in front).
 * data, len: in; the frame (0..4096 bytes).
 * keyState:  in; from GetRsa3DesKey.
 * out:       out, PEXA_FRAME_OUT_SIZE bytes.
 * Result:    length of the encrypted frame, or < 0.
 */
PEXA_API int GetRasEncData(const char* data, int len, const char* keyState, char* out);

/*
 * GetRasDecData - decrypts a frame made as by GetRasEncData.
 * Result: length of the plain frame, or < 0 (PEXA_ERR_CRYPTO for a wrong key or padding).
 */
PEXA_API int GetRasDecData(const char* data, int len, const char* keyState, char* out);

/*
 * GetQRChipData - decodes an EMV consumer-presented QR code.
 * qr, len: in; the Base64 text (it starts "hQVDUFYw").
 * request: in; the last card-read request of the device component; not used.
 * out:     out, PEXA_QR_OUT_SIZE bytes: the entry mode "QR0001", the card
 *          number (track-2 equivalent with "=", else the PAN) padded to 40,
 *          then the EMV field: a 2-byte BCD length and the chip data objects.
 * Result:  the output length (> 46), or <= 0 for a malformed code.
 */
PEXA_API int GetQRChipData(const char* qr, int len, const char* request, unsigned char* out);

#ifdef __cplusplus
}
#endif

#endif /* PEXA_PEXA_H */
