#pragma once
// The library's Korean log texts, in code page 949 as they are written.

namespace vanrelay::text {

// "Recv_Socket 길이 [%d]"
inline constexpr const char* kRecvSocketLength = "Recv_Socket \xB1\xE6\xC0\xCC [%d]";
// "포스설정 에러(IP) [%s] return -1"
inline constexpr const char* kPosSettingError =
    "\xC6\xF7\xBD\xBA\xBC\xB3\xC1\xA4 \xBF\xA1\xB7\xAF(IP) [%s] return -1";
// "서버 connect 에러 return -2"
inline constexpr const char* kConnectError = "\xBC\xAD\xB9\xF6 connect \xBF\xA1\xB7\xAF return -2";
// "Data Send 에러 return -3"
inline constexpr const char* kSendError = "Data Send \xBF\xA1\xB7\xAF return -3";
// "Data Recv 에러 return -4"
inline constexpr const char* kRecvError = "Data Recv \xBF\xA1\xB7\xAF return -4";
// "암호화 키를 넣을 수 없음!!! return -1"
inline constexpr const char* kNoKeyError =
    "\xBE\xCF\xC8\xA3\xC8\xAD \xC5\xB0\xB8\xA6 \xB3\xD6\xC0\xBB \xBC\xF6 \xBE\xF8\xC0\xBD!!! return -1";

} // namespace vanrelay::text
