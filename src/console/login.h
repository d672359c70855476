// The login dialogue: transfer codes and typed access keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace varnok::console {

class LineReader;

struct OSSCredentials {
  std::string accessKeyID;
  std::string accessKeySecret;
  std::string ossPath;  // bucket[/path], one leading "oss://" removed
  std::string region;   // bare region identifier, one leading "oss-" removed
};

// The login menu. Returns the record, the cancellation error when `ctx` was
// found cancelled before a key prompt, or an error when standard input ended
// ("end of input") or failed at the key-id prompt. A key id, secret, bucket or
// region holding a control character (below U+0020, or DEL) is refused with
// the `login_control_characters` text, and the menu comes again.
[[nodiscard]] Result<OSSCredentials> getOSSCredentials(const CancelContext& ctx,
                                                       LineReader& reader);
// Decodes a transfer code (Base64 of four "|"-separated fields).
[[nodiscard]] Result<OSSCredentials> parseViroriviCode(const std::string& code);

// The region of a login that names none.
inline constexpr char kDefaultRegion[] = "cn-hangzhou";

// The record of four values given apart, treated as a transfer code's fields:
// one leading "oss://" removed from `location`, one leading "oss-" from
// `region`; nothing else is changed or tested.
OSSCredentials credentialsFrom(std::string accessKeyID, std::string accessKeySecret,
                               const std::string& location, const std::string& region);

// The catalogue key naming the first of the key id, the secret, the bucket
// and the region that holds a control character (below U+0020, or DEL), or
// nullopt. They end up in request headers and the host name, where a line
// break would start a header of the code's choosing.
std::optional<std::string_view> fieldWithControlCharacter(const OSSCredentials& credentials);

}  // namespace varnok::console
