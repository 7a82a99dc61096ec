#pragma once
// The one rule for what the logs hide: a header field or query parameter whose name
// marks it as carrying credentials or session state has its value shown as "*". Both the
// fault report's request dump and the request log line use it, so a name hidden in one
// is hidden in the other.
#include <string>
#include <string_view>

namespace tally {

// The name with its "%XX" escapes decoded again and again until none is left, so that a
// name escaped twice ("pa%2573sword") reads as any later decoder might read it. A
// malformed escape stays as it stands. Linear in the length however deep the escaping.
std::string fully_decoded(std::string_view raw);

// True when the fully decoded name holds, in any letter case, one of the words of
// credentials: auth, cookie, token, key, secret, session, pass, pwd, credential, jwt,
// sig (and so signature), bearer, csrf, xsrf, otp, pin, access, code.
bool names_a_secret(std::string_view name);

// Appends a raw query (without "?") with the value of each parameter that names a
// secret replaced by "*"; the name and "=" stay. Parameters are split at "&" and also at
// ";", which some applications still take as a separator: splitting more often can only
// hide more. A parameter without "=" has no value to hide and stays as it is, as does
// every other byte.
void append_masked_query(std::string& out, std::string_view query);

}  // namespace tally
