// What s3.cpp keeps to itself and its tests.
#pragma once

#include "core/share/s3.hpp"

namespace kivo {

// The presigned address: the object address with X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date,
// X-Amz-Expires, X-Amz-SignedHeaders (host) and X-Amz-Signature in its query, the payload unsigned.
std::string presign_s3_url(const PresignRequest& request);

// The lower-case hexadecimal signature alone (for tests against published examples).
std::string sigv4_signature(const PresignRequest& request);

// The bucket's address, ending in "/": the endpoint with its whole path (each segment in the form S3
// signs it), then the bucket as a further segment (path style; also for names with dots over
// https) or in front of the host name. Invalid "Invalid bucket settings: {reason}" when the host
// cannot be formed.
Result<Url> s3_bucket_url(const Url& endpoint, const std::string& bucket, bool path_style);

// The object's address: the bucket's address followed by the key, every byte but the unreserved
// characters and "/" percent-encoded.
Url s3_object_url(const Url& bucket_url, std::string_view key);

}  // namespace kivo
