#include "console/login.h"

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "console/line_reader.h"
#include "i18n/translations.h"

namespace varnok::console {
namespace {

using i18n::T;

constexpr size_t kAccessKeyIDLength = 24;
constexpr size_t kAccessKeySecretLength = 30;

// Ends the prompt's line before the caller reports the end of input.
std::unexpected<Error> failAtEndOfInput() {
  std::cout << '\n' << std::flush;
  return std::unexpected<Error>(endOfInputError());
}

void printPrompt(std::string_view prompt) { std::cout << prompt << std::flush; }

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

std::string illegalAt(size_t offset) {
  return "illegal base64 data at input byte " + std::to_string(offset);
}

// Decodes one group of four characters starting at `pos`, appending to `out`.
// Line breaks inside the text are skipped, as the reference decoder of these
// codes does, and the error offsets are the ones that decoder reports: they
// are part of the message the user sees. Returns the position after the group
// or the error text.
std::expected<size_t, std::string> decodeGroup(std::string_view src, size_t pos,
                                               std::string& out) {
  std::array<uint32_t, 4> sextets{};
  size_t count = 0;  // characters of the group taken so far
  while (count < 4) {
    if (pos == src.size()) {
      if (count == 0) return pos;
      // Padding is required, so any incomplete final group is an error.
      return std::unexpected(illegalAt(pos - count));
    }
    const char c = src[pos++];
    if (int value = base64Value(static_cast<unsigned char>(c)); value >= 0) {
      sextets[count++] = static_cast<uint32_t>(value);
      continue;
    }
    if (isLineBreak(c)) continue;
    if (c != '=') return std::unexpected(illegalAt(pos - 1));

    // Padding: only after two or three characters, and it ends the input.
    if (count < 2) return std::unexpected(illegalAt(pos - 1));
    if (count == 2) {
      while (pos < src.size() && isLineBreak(src[pos])) ++pos;
      if (pos == src.size()) return std::unexpected(illegalAt(src.size()));
      if (src[pos] != '=') return std::unexpected(illegalAt(pos - 1));
      ++pos;
    }
    while (pos < src.size() && isLineBreak(src[pos])) ++pos;
    if (pos < src.size()) return std::unexpected(illegalAt(pos));
    break;
  }
  const uint32_t bits = sextets[0] << 18 | sextets[1] << 12 | sextets[2] << 6 | sextets[3];
  // Bits left over in a short last group are dropped without a test.
  out.push_back(static_cast<char>(bits >> 16));
  if (count >= 3) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
  if (count == 4) out.push_back(static_cast<char>(bits & 0xFF));
  return pos;
}

// Standard Base64 with "=" padding; the error text names the failing offset.
// Not base/strings.h's decodeBase64Digits: a transfer code's line breaks are
// skipped and its padding is required, and the user sees the offset.
std::expected<std::string, std::string> decodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t pos = 0;
  while (pos < src.size()) {
    auto next = decodeGroup(src, pos, out);
    if (!next) return std::unexpected(next.error());
    pos = *next;
  }
  return out;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    fields.push_back(text.substr(start, end - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

std::string withoutPrefix(const std::string& text, std::string_view prefix) {
  return startsWith(text, prefix) ? text.substr(prefix.size()) : text;
}

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

enum class Method { ViroriviCode, AccessKey };

// Shows the menu until it gets a valid answer. nullopt at the end of input.
std::optional<Method> chooseMethod(LineReader& reader) {
  for (;;) {
    std::cout << '\n' << T("login_method") << '\n';
    std::cout << "1. " << T("virorivi_code_login") << '\n';
    std::cout << "2. " << T("access_key_login") << '\n';
    printPrompt(T("enter_choice"));
    Line answer = reader.readLine();
    // An empty answer normally picks the default; at the end of input it
    // would pick it again and again without anyone answering.
    if (!answer.ok && answer.text.empty()) return std::nullopt;
    if (answer.text.empty() || answer.text == "1") return Method::ViroriviCode;
    if (answer.text == "2") return Method::AccessKey;
    std::cout << T("invalid_choice") << '\n';
  }
}

// Reads one access key part. An empty result means the line had the wrong
// length (and the message was printed); an error means the input ended, in
// which case any text read before the end is dropped.
Result<std::string> getValidInput(LineReader& reader, std::string_view prompt,
                                  bool isAccessKeyID) {
  printPrompt(prompt);
  // The secret is not echoed on a terminal; the key id may be.
  Line line = isAccessKeyID ? reader.readLine() : reader.readSecretLine();
  if (!line.ok) return fail(endOfInputError());
  const size_t want = isAccessKeyID ? kAccessKeyIDLength : kAccessKeySecretLength;
  if (line.text.size() == want) return line.text;
  std::cout << T(isAccessKeyID ? "invalid_access_key" : "invalid_access_secret") << '\n';
  return std::string();
}

// The typed location without one leading "oss://"; never empty.
Result<std::string> getOSSPath(LineReader& reader) {
  for (;;) {
    printPrompt(T("enter_oss_path"));
    Line line = reader.readLine();
    std::string path = withoutPrefix(line.text, "oss://");
    if (!path.empty()) return path;
    if (!line.ok) return failAtEndOfInput();
    std::cout << T("empty_path") << '\n';
  }
}

// The typed region without one leading "oss-"; empty input gives the default.
// At the end of input the default serves as well: the dialogue can go on.
std::string getRegion(LineReader& reader) {
  printPrompt(T("enter_region"));
  Line line = reader.readLine();
  if (line.text.empty()) return kDefaultRegion;
  return withoutPrefix(line.text, "oss-");
}

Result<OSSCredentials> accessKeyLogin(const CancelContext& ctx, LineReader& reader) {
  OSSCredentials credentials;
  while (credentials.accessKeyID.empty()) {
    if (ctx.cancelled()) return fail(ctx.error());
    Result<std::string> id = getValidInput(reader, T("enter_access_key"), true);
    if (!id) {
      std::cout << '\n' << std::flush;
      return fail(id.error());
    }
    credentials.accessKeyID = std::move(*id);
  }
  while (credentials.accessKeySecret.empty()) {
    if (ctx.cancelled()) return fail(ctx.error());
    Result<std::string> secret = getValidInput(reader, T("enter_access_secret"), false);
    if (!secret) {
      // The only read failure is the end of input, after which the prompt
      // could never get an answer: end the login instead of asking again.
      std::cout << '\n' << std::flush;
      return fail(secret.error());
    }
    credentials.accessKeySecret = std::move(*secret);
  }
  Result<std::string> path = getOSSPath(reader);
  if (!path) return fail(path.error());
  credentials.ossPath = std::move(*path);
  credentials.region = getRegion(reader);
  return credentials;
}

}  // namespace

std::optional<std::string_view> fieldWithControlCharacter(const OSSCredentials& credentials) {
  const std::string_view bucket =
      std::string_view(credentials.ossPath).substr(0, credentials.ossPath.find('/'));
  const std::pair<std::string_view, std::string_view> fields[] = {
      {credentials.accessKeyID, "field_access_key_id"},
      {credentials.accessKeySecret, "field_access_key_secret"},
      {bucket, "field_bucket"},
      {credentials.region, "field_region"},
  };
  for (const auto& [value, key] : fields) {
    if (hasControlCharacter(value)) return key;
  }
  return std::nullopt;
}

OSSCredentials credentialsFrom(std::string accessKeyID, std::string accessKeySecret,
                               const std::string& location, const std::string& region) {
  OSSCredentials credentials;
  credentials.accessKeyID = std::move(accessKeyID);
  credentials.accessKeySecret = std::move(accessKeySecret);
  credentials.ossPath = withoutPrefix(location, "oss://");
  credentials.region = withoutPrefix(region, "oss-");
  return credentials;
}

Result<OSSCredentials> parseViroriviCode(const std::string& code) {
  auto decoded = decodeBase64(code);
  if (!decoded) return fail("invalid transfer code: " + decoded.error());
  std::vector<std::string> fields = splitAt(*decoded, '|');
  if (fields.size() != 4) return fail("invalid transfer code format");
  return credentialsFrom(std::move(fields[0]), std::move(fields[1]), fields[2], fields[3]);
}

Result<OSSCredentials> getOSSCredentials(const CancelContext& ctx, LineReader& reader) {
  for (;;) {
    std::optional<Method> method = chooseMethod(reader);
    if (!method) return failAtEndOfInput();
    Result<OSSCredentials> credentials;
    if (*method == Method::AccessKey) {
      credentials = accessKeyLogin(ctx, reader);
      if (!credentials) return credentials;
    } else {
      std::cout << '\n';
      printPrompt(T("enter_virorivi_code"));
      // The code carries the secret: it is not echoed on a terminal.
      Line code = reader.readSecretLine();
      if (!code.ok && code.text.empty()) return failAtEndOfInput();
      credentials = parseViroriviCode(code.text);
      if (!credentials) {
        // The error names an offset or the format, never the code itself.
        std::cout << "Error parsing transfer code: " << credentials.error().message() << '\n';
        continue;
      }
    }
    std::optional<std::string_view> field = fieldWithControlCharacter(*credentials);
    if (!field) return credentials;
    // Named, never shown: the value may be the secret.
    std::cout << i18n::format(T("login_control_characters"), {T(*field)}) << '\n';
  }
}

}  // namespace varnok::console
