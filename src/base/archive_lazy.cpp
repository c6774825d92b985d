// libarchive opened on first use: linked outright it brings libxml2, ICU and
// five compression libraries into every run of the program, while only the
// commands that unpack an archive need it. These are the functions
// base/archive calls, under their own names.
#include <archive.h>
#include <archive_entry.h>

#include "base/lazylib.h"

#define LA(ret, name, params, args) ZARO_LAZY_FORWARD("libarchive.so.13", ret, name, params, args)

extern "C" {

LA(struct archive*, archive_read_new, (), ())
LA(int, archive_read_free, (struct archive * a), (a))
LA(int, archive_read_support_format_tar, (struct archive * a), (a))
LA(int, archive_read_open_fd, (struct archive * a, int fd, size_t block), (a, fd, block))
LA(int, archive_read_open,
   (struct archive * a, void* client, archive_open_callback* open, archive_read_callback* read,
    archive_close_callback* close),
   (a, client, open, read, close))
LA(int, archive_read_next_header, (struct archive * a, struct archive_entry** e), (a, e))
LA(int, archive_read_data_block, (struct archive * a, const void** buf, size_t* len, la_int64_t* off),
   (a, buf, len, off))
LA(const char*, archive_error_string, (struct archive * a), (a))
LA(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
LA(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
LA(const char*, archive_entry_symlink, (struct archive_entry * e), (e))
LA(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
LA(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
LA(la_int64_t, archive_entry_uid, (struct archive_entry * e), (e))
LA(la_int64_t, archive_entry_gid, (struct archive_entry * e), (e))
LA(int, archive_entry_size_is_set, (struct archive_entry * e), (e))
LA(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
LA(time_t, archive_entry_mtime, (struct archive_entry * e), (e))
LA(long, archive_entry_mtime_nsec, (struct archive_entry * e), (e))

}  // extern "C"
