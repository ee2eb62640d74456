// The authority's side as the tool keeps it: the network of an authority
// directory and the authority's key, read back under its password.
#pragma once

#include <memory>

#include "authority/authority.h"
#include "tools/core.h"

namespace quor::tool {

inline constexpr char kAuthorityKeyFile[] = "AUTHORITY.KEY";

struct AuthorityState {
    std::unique_ptr<authority::Network> net;
    authority::Issued ca{};
    authority::Issued root{};
    ~AuthorityState() { std::memset(&ca.key, 0, sizeof ca.key); }
};

// Opens the authority directory's network and reads the authority's key
// (its password asked); prints the failure and returns kCheckFailed.
int OpenAuthority(Common& c, const std::string& dir, AuthorityState* out);

}  // namespace quor::tool
