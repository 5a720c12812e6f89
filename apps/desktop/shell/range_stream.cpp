/*
 * Serves a fixed stretch of an open file as a GInputStream that can also be polled.
 * range_stream_new fills in the descriptor, offset and remaining count; each read then moves the
 * offset up and the count down by the bytes it got, and a count of zero reads as end of stream.
 * Reads use pread, so the descriptor's own file position is neither used nor moved. Close and
 * finalize both release the descriptor and set it to -1, so whichever comes second finds nothing
 * to close.
 */
#include "apps/desktop/shell/range_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>

extern "C" {

typedef struct {
    GInputStream parent;
    int fd;
    guint64 offset;
    guint64 remaining;
} KivoRangeStream;

typedef struct {
    GInputStreamClass parent_class;
} KivoRangeStreamClass;

GType kivo_range_stream_get_type(void);
static void kivo_range_stream_pollable_init(GPollableInputStreamInterface* iface);
G_DEFINE_TYPE_WITH_CODE(KivoRangeStream, kivo_range_stream, G_TYPE_INPUT_STREAM,
                        G_IMPLEMENT_INTERFACE(G_TYPE_POLLABLE_INPUT_STREAM, kivo_range_stream_pollable_init))

static gssize kivo_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                                     GError** error) {
    auto* self = reinterpret_cast<KivoRangeStream*>(stream);
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    if (self->remaining == 0 || self->fd < 0) return 0;
    // Cuts the request at the end of the range: with 100 bytes remaining, a 4096-byte buffer asks
    // for 100.
    if (count > self->remaining) count = static_cast<gsize>(self->remaining);
    for (;;) {
        ssize_t got = ::pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Keeps errno before the GLib calls below, which may change it.
            int code = errno;
            g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
            return -1;
        }
        self->offset += static_cast<guint64>(got);
        // Zero bytes while some remain means the file is shorter than the range; clearing the
        // count makes later reads report the end too.
        self->remaining = got == 0 ? 0 : self->remaining - static_cast<guint64>(got);
        return got;
    }
}

// A regular file is always readable: reads then run on the caller's thread without a hop through
// the thread pool per chunk (which made large files crawl).
static gboolean kivo_range_stream_is_readable(GPollableInputStream*) { return TRUE; }

static GSource* kivo_range_stream_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
    // A zero timeout fires on the next loop turn, which suits a stream that is always ready. The
    // pollable source keeps its own reference to it, so ours is dropped.
    GSource* base = g_timeout_source_new(0);
    GSource* source = g_pollable_source_new_full(stream, base, cancellable);
    g_source_unref(base);
    return source;
}

static gssize kivo_range_stream_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count,
                                                 GError** error) {
    return kivo_range_stream_read(G_INPUT_STREAM(stream), buffer, count, nullptr, error);
}

static void kivo_range_stream_pollable_init(GPollableInputStreamInterface* iface) {
    iface->is_readable = kivo_range_stream_is_readable;
    iface->create_source = kivo_range_stream_create_source;
    iface->read_nonblocking = kivo_range_stream_read_nonblocking;
}

static gboolean kivo_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<KivoRangeStream*>(stream);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    return TRUE;
}

static void kivo_range_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<KivoRangeStream*>(object);
    if (self->fd >= 0) ::close(self->fd);
    self->fd = -1;
    G_OBJECT_CLASS(kivo_range_stream_parent_class)->finalize(object);
}

static void kivo_range_stream_class_init(KivoRangeStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = kivo_range_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = kivo_range_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = kivo_range_stream_close;
}

// GObject zero-fills the instance, and 0 is a valid descriptor; without -1, finalizing a stream
// that was never given a file would close standard input.
static void kivo_range_stream_init(KivoRangeStream* self) { self->fd = -1; }

}  // extern "C"

namespace kivo::shell {

GInputStream* range_stream_new(int fd, std::uint64_t offset, std::uint64_t length) {
    auto* stream = static_cast<KivoRangeStream*>(g_object_new(kivo_range_stream_get_type(), nullptr));
    stream->fd = fd;
    stream->offset = offset;
    stream->remaining = length;
    return G_INPUT_STREAM(stream);
}

}  // namespace kivo::shell
