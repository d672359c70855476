// Authorisation: the version-4 signature of every request, checked with the
// product's own signer.
#include "oss_emulator/emulator_internal.h"

#include "oss/signer.h"

namespace oss_emulator {

namespace {

// The window is inclusive and runs both ways: a request stamped 900 seconds before or after the
// emulator's clock passes, one at 901 is refused.
constexpr int64_t kMaxSkewSeconds = 15 * 60;

// The fixed shape, as in "20240102T030405Z", is checked before parsing because strptime alone also
// takes fields with fewer digits. authorize() relies on it when it takes the first 8 characters as
// the day.
std::optional<int64_t> parseOssDate(const std::string& text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  return parseTime(text, "%Y%m%dT%H%M%SZ");
}

struct Credential {
  std::string accessKeyId, date, region;
  std::vector<std::string> additionalHeaders;
  std::string signature;
};

// Fields may come in any order, but an unknown name or a part without "=" rejects the whole
// header. A trailing comma is accepted because nothing is left to parse after it, while ",,"
// yields an empty part and fails. If Credential or Signature is repeated, the last one wins;
// repeated AdditionalHeaders add up.
std::optional<Credential> parseAuthorization(std::string_view value) {
  constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256 ";
  if (!value.starts_with(kAlgorithm)) return std::nullopt;
  value.remove_prefix(kAlgorithm.size());
  Credential c;
  bool haveCredential = false;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = trim(value.substr(0, comma));
    value = comma == value.npos ? std::string_view() : value.substr(comma + 1);
    size_t eq = part.find('=');
    if (eq == part.npos) return std::nullopt;
    std::string_view name = part.substr(0, eq);
    std::string_view v = part.substr(eq + 1);
    if (name == "Credential") {
      std::vector<std::string> pieces;
      size_t s = 0;
      while (true) {
        size_t slash = v.find('/', s);
        pieces.emplace_back(v.substr(s, slash == v.npos ? v.npos : slash - s));
        if (slash == v.npos) break;
        s = slash + 1;
      }
      // Empty pieces are kept by the split, so a stray slash changes the count and is refused. The
      // accepted form is "<id>/20240102/cn-hangzhou/oss/aliyun_v4_request".
      if (pieces.size() != 5 || pieces[3] != "oss" || pieces[4] != "aliyun_v4_request") {
        return std::nullopt;
      }
      c.accessKeyId = pieces[0];
      c.date = pieces[1];
      c.region = pieces[2];
      haveCredential = true;
    } else if (name == "AdditionalHeaders") {
      size_t s = 0;
      // After a trailing ";" s equals v.size(), where substr still returns an empty view: "host;"
      // gives "host" and then an empty name that is skipped.
      while (s <= v.size()) {
        size_t semi = v.find(';', s);
        std::string_view h = v.substr(s, semi == v.npos ? v.npos : semi - s);
        if (!h.empty()) c.additionalHeaders.emplace_back(h);
        if (semi == v.npos) break;
        s = semi + 1;
      }
    } else if (name == "Signature") {
      c.signature = std::string(v);
    } else {
      return std::nullopt;
    }
  }
  // AdditionalHeaders is optional; the other two fields are not.
  if (!haveCredential || c.signature.empty()) return std::nullopt;
  return c;
}

// Differences are gathered over the full length instead of stopping at the first, so the time
// taken does not tell how many leading bytes match. Only a difference in length returns early.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "OSS" becomes "4F 53 53". The cast keeps bytes from 0x80 up from being sign-extended when
// widened to hexUpper's 64-bit argument.
std::string stringToSignBytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out.push_back(' ');
    out += hexUpper(static_cast<unsigned char>(s[i]), 2);
  }
  return out;
}

}  // namespace

// Needs ex.bucket, ex.key and ex.query filled in, since they are part of what is signed. The
// checks run in a fixed order and the first failure sends the reply, so the caller must send
// nothing more after false.
bool Emulator::Impl::authorize(Exchange& ex) {
  const HttpRequest& req = *ex.req;
  const std::string* auth = req.header("Authorization");
  if (auth == nullptr) {
    // This option covers only a missing header; a request that carries an Authorization header is
    // still checked in full.
    if (options.allowUnsigned) return true;
    sendError(ex, {403, "AccessDenied", "You have no right to access this object because of bucket acl.", {}});
    return false;
  }
  auto cred = parseAuthorization(*auth);
  if (!cred) {
    sendError(ex, {400, "InvalidArgument", "Authorization header is invalid.", {}});
    return false;
  }
  if (cred->accessKeyId != options.accessKeyId) {
    sendError(ex, {403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.",
                   {{"OSSAccessKeyId", cred->accessKeyId}}});
    return false;
  }
  const std::string* dateHeader = req.header("x-oss-date");
  std::optional<int64_t> date = dateHeader ? parseOssDate(*dateHeader) : std::nullopt;
  // A missing header also ends here, so dateHeader is not null from this point on.
  if (!date) {
    sendError(ex, {400, "InvalidArgument", "The x-oss-date header is missing or malformed.", {}});
    return false;
  }
  int64_t now = nowSeconds();
  if (*date > now + kMaxSkewSeconds || *date < now - kMaxSkewSeconds) {
    sendError(ex, {403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.",
                   {{"RequestTime", *dateHeader}, {"ServerTime", varnok::oss::formatOssDate(now)}}});
    return false;
  }
  // The signing key is derived from the credential's day, so that day must be the one in
  // x-oss-date: "20240102T235900Z" needs "20240102".
  if (cred->date != dateHeader->substr(0, 8)) {
    sendError(ex, {403, "AccessDenied", "Invalid credential date in the Authorization header.", {}});
    return false;
  }
  if (cred->region != options.region) {
    sendError(ex, {403, "AccessDenied", "Invalid signing region in the Authorization header.",
                   {{"Region", cred->region}}});
    return false;
  }
  // The header may be absent; when present, only the unsigned form is taken because the body is
  // not hashed here.
  const std::string* payload = req.header("x-oss-content-sha256");
  if (payload != nullptr && *payload != "UNSIGNED-PAYLOAD") {
    sendError(ex, {400, "InvalidArgument", "x-oss-content-sha256 must be UNSIGNED-PAYLOAD.", {}});
    return false;
  }
  varnok::oss::SigningInput in;
  in.method = req.method;
  in.bucket = ex.bucket;
  in.key = ex.key;
  in.query = ex.query;
  in.headers = req.headers;
  in.additionalHeaders = cred->additionalHeaders;
  in.region = options.region;
  in.accessKeyId = options.accessKeyId;
  in.accessKeySecret = options.accessKeySecret;
  in.ossDate = *dateHeader;
  std::string key;
  {
    // Around midnight the skew window lets requests of two days arrive together, and each change
    // of day derives the key again. The copy is made under the lock so that signing can run
    // outside it while another request replaces the cached key.
    std::scoped_lock lock(keyMutex);
    if (keyDay != cred->date || signingKey.empty()) {
      signingKey = varnok::oss::signingKey(options.accessKeySecret, cred->date, options.region);
      keyDay = cred->date;
    }
    key = signingKey;
  }
  // On a mismatch the reply carries the emulator's own string to sign and canonical request, so a
  // client can compare them with its own and find the first difference.
  if (!constantTimeEqual(varnok::oss::signatureWithKey(in, key), cred->signature)) {
    std::string sts = varnok::oss::stringToSign(in);
    sendError(ex, {403, "SignatureDoesNotMatch",
                   "The request signature we calculated does not match the signature you provided. "
                   "Check your key and signing method.",
                   {{"OSSAccessKeyId", cred->accessKeyId},
                    {"StringToSign", sts},
                    {"StringToSignBytes", stringToSignBytes(sts)},
                    {"CanonicalRequest", varnok::oss::canonicalRequest(in)}}});
    return false;
  }
  return true;
}

}  // namespace oss_emulator
