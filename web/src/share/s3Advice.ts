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

/** The line under a transport failure of an upload, whose own text names no cause. */
export const SEND_ERROR_ADVICE =
  "The bucket's service could not be reached: check the endpoint and this computer's network. The target's Test in Settings names the cause.";

/** What an upload's error message asks of the user: a service refusal or a failed connection. */
export function uploadAdvice(message: string): string | null {
  if (message === "error sending request") return SEND_ERROR_ADVICE;
  return s3Advice(message);
}

/** The S3 target fields the editor's advice looks at. */
interface TargetFields {
  endpoint: string;
  pathStyle: boolean;
}

/** Whether the endpoint's host is an IP address (four numbers, or in square brackets). */
function ipEndpoint(endpoint: string): boolean {
  const host = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/i.exec(endpoint.trim())?.[1]?.replace(/^.*@/, "") ?? "";
  return host.startsWith("[") || /^[0-9.]+(:\d*)?$/.test(host);
}

const URL_REASONS = new Map<string, string>([
  ["relative URL without a base", "The endpoint must start with https:// or http://."],
  ["empty host", "The endpoint needs a host name after https://, for example https://s3.us-east-1.amazonaws.com."],
  [
    "invalid domain character",
    "The endpoint's host name holds a character a host name cannot have (a space, or one of < > [ ] ^ | %): check it for typing mistakes.",
  ],
  ["invalid port number", "The port after the host name must be a number from 0 to 65535."],
  ["invalid IPv4 address", "The endpoint's address is not a valid IP address: four numbers from 0 to 255, with dots."],
  ["invalid IPv6 address", "An IPv6 address goes in square brackets, whole, for example http://[::1]:9000."],
  [
    "invalid international domain name",
    "The endpoint's host name is not a valid domain name: check it for typing mistakes.",
  ],
]);

/**
 * The plain line the target editor shows under a message about the target's settings (the
 * message itself stays as the program words it), or null when the message needs none.
 */
export function targetAdvice(message: string, target: TargetFields): string | null {
  const url = /^Enter a valid URL: (.*)$/.exec(message);
  if (url) return URL_REASONS.get(url[1]) ?? "Check the endpoint for typing mistakes.";
  if (message.startsWith("The URL must use http or https"))
    return "Give the endpoint as https://host or http://host (a port and a path may follow), without a user name, “?” or “#”.";
  if (message === "Enter the bucket's public base URL (http or https).")
    return "The public base URL is where the files can be fetched, starting with https:// or http://, for example https://clips.example.com.";
  if (message === "The bucket name, access key and secret key are required.")
    return "Fill in the bucket, the access key ID and the secret access key.";
  const bucket = /^Invalid bucket settings: (.*)$/.exec(message);
  if (bucket) {
    if (!target.pathStyle && ipEndpoint(target.endpoint))
      return "Turn on path-style URLs for an endpoint given as an IP address.";
    if (bucket[1] === "invalid bucket name")
      return "Enter the bucket's name alone, without “/”, “\\”, “?”, “#”, “:” or “%”.";
    return "A bucket name may hold only lower-case letters, digits, dots and hyphens; or turn on path-style URLs.";
  }
  if (message.startsWith("Enter a prefix without"))
    return "Use plain folder names for the key prefix, for example clips or clips/2026.";
  return null;
}
