// What s3.cpp keeps to itself and its tests.
#pragma once

#include "core/share/s3.hpp"

namespace kivo {

// The presigned address: the object address with X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
// X-Amz-Expires, X-Amz-SignedHeaders (host) and X-Amz-Signature in its query, the payload unsigned.
std::string presign_s3_url(const PresignRequest& request);

// The lower-case hexadecimal signature alone (for tests against published examples).
std::string sigv4_signature(const PresignRequest& request);

}  // namespace kivo
