// What to check when an S3 service refuses an upload: one short line for its common error codes.

const advice = new Map<string, string>([
  ["SignatureDoesNotMatch", "Check the secret access key stored for this target."],
  ["InvalidAccessKeyId", "Check the access key ID."],
  ["NoSuchBucket", "Check the bucket name (and the endpoint and region)."],
  ["AccessDenied", "Check that this key may write to the bucket."],
  ["RequestTimeTooSkewed", "Check this computer's clock: it is too far from the service's time."],
]);

/** The line for an upload's error message ("The server answered HTTP 403: Code: Message"), or null. */
export function s3Advice(message: string): string | null {
  const code = /^The server answered HTTP \d+: ([A-Za-z]+)(?::|$)/.exec(message)?.[1];
  return (code && advice.get(code)) || null;
}
