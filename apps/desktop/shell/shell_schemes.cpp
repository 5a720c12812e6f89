// The shell's URI schemes: the page's own files ("kivo:") and the files the page may show ("asset:",
// with byte ranges).
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/page_files.hpp"
#include "apps/desktop/shell/range_stream.hpp"
#include "apps/desktop/shell/shell.hpp"

namespace kivo::shell {

namespace {

// Takes over both the stream and the headers: the response holds its own reference to the stream,
// so the caller's is dropped at the end, and WebKit becomes the owner of the headers. A caller
// must not unref either afterwards. The length has to match what the stream will give.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& type,
                 GInputStream* stream, gint64 length, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    // An empty type leaves the response without a content type instead of setting a blank one.
    if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
    if (headers) webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The code is read in the G_IO_ERROR domain. WebKit does not take the error over, so it is freed
// here once the request is finished.
void finish_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// Answers with status 200 whatever the path; what a path without a file gets is decided in
// serve_page_file. The response is built wholly in memory, so nothing here waits on a stream.
void Shell::on_scheme_request(void* request_ptr, void* self) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    auto* shell = static_cast<Shell*>(self);
    const PageFiles* files = shell->options_.context.page_files;
    // Stands in when the context has no page files, so that serve_page_file gets a valid reference
    // in both cases.
    static const PageFiles empty{};
    const char* path = webkit_uri_scheme_request_get_path(request);
    start_mark(fmt::format("page file {}", path ? path : ""));
    // A copy for this request: the media server's origin is added to it below, and the policy in
    // the options stays as configured.
    std::string policy = shell->options_.context.policy;
    if (shell->media_server_) {
        std::string origin = shell->media_server_->origin();
        std::string_view sources[] = {origin};
        policy = add_directive_sources(policy, "media-src", sources);
    }
    // A null path is served as the empty path. The policy goes in complete, since the page's
    // header is made from what this call returns.
    PageResponse page = serve_page_file(files ? *files : empty, path ? path : "", policy);
    gsize size = page.body.size();
    // g_bytes_new copies the body and the stream keeps its own reference to the bytes, so neither
    // the page nor this reference has to outlive the function.
    GBytes* bytes = g_bytes_new(page.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (page.content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
    std::string type = page.media_type;
    // Text is labelled as UTF-8: "text/html" becomes "text/html;charset=utf-8", while "image/png"
    // stays as it is.
    if (type.starts_with("text/")) type += ";charset=utf-8";
    finish_with(request, 200, "OK", type, stream, static_cast<gint64>(size), headers);
}

// Turns the URI into a path, lets the asset scope open it, then answers with the whole file, one
// byte range or a 416. A URI that gives no path and a path the scope refuses end in the same
// error, so the page cannot tell them apart.
void Shell::on_asset_request(void* request_ptr, void* self) {
    auto* request = static_cast<WebKitURISchemeRequest*>(request_ptr);
    auto* shell = static_cast<Shell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto requested = asset_path_from_uri(uri ? uri : "");
    // Served only from the descriptor the scope opened and checked.
    std::optional<AssetScope::Opened> file;
    if (requested) file = shell->asset_scope_->open(*requested);
    if (!file) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
        return;
    }
    auto size = file->size;
    // Stays empty when the request has no headers or no Range among them; parse_byte_range gets
    // that case too.
    std::optional<std::string> range_header;
    if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(asked, "Range")) range_header = value;
    RangeAnswer range = parse_byte_range(range_header, size);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    // Script on another origin can read only a few basic response headers unless the others are
    // named here.
    soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                "Content-Range, Content-Length, Accept-Ranges");
    // The type comes from the path of the file really opened, not from the name the page asked
    // for.
    std::string type(media_type_for(file->real.string()));
    if (range.kind == RangeAnswer::Kind::Unsatisfiable) {
        soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
        finish_with(request, 416, "Range Not Satisfiable", type, g_memory_input_stream_new(), 0, headers);
        return;
    }
    std::string length = std::to_string(range.length);
    soup_message_headers_append(headers, "Content-Length", length.c_str());
    // release() gives up the file record's hold on the descriptor, which the stream reads from
    // after this function has returned. The file record must not be used for reading from here on.
    GInputStream* stream = range_stream_new(file->fd.release(), range.start, range.length);
    // The last position in Content-Range is inclusive, hence the minus one: start 100 and length
    // 50 in a file of 1000 bytes give "bytes 100-149/1000".
    if (range.kind == RangeAnswer::Kind::Partial) {
        soup_message_headers_append(
            headers, "Content-Range",
            fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size).c_str());
        finish_with(request, 206, "Partial Content", type, stream, static_cast<gint64>(range.length), headers);
    } else {
        finish_with(request, 200, "OK", type, stream, static_cast<gint64>(range.length), headers);
    }
}

}  // namespace kivo::shell
