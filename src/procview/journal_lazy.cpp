// libsystemd opened on first use: only `logs` reads the journal, and linked
// outright it would bring its own libraries into every run of the program.
// These are the functions procview/journal calls, under their own names.
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include "base/lazylib.h"

#define SDJ(ret, name, params, args) ZARO_LAZY_FORWARD("libsystemd.so.0", ret, name, params, args)

extern "C" {

SDJ(int, sd_journal_open, (sd_journal * *ret, int flags), (ret, flags))
SDJ(void, sd_journal_close, (sd_journal * j), (j))
SDJ(int, sd_journal_add_match, (sd_journal * j, const void* data, size_t size), (j, data, size))
SDJ(int, sd_journal_add_disjunction, (sd_journal * j), (j))
SDJ(int, sd_journal_add_conjunction, (sd_journal * j), (j))
SDJ(int, sd_journal_seek_tail, (sd_journal * j), (j))
SDJ(int, sd_journal_previous_skip, (sd_journal * j, uint64_t skip), (j, skip))
SDJ(int, sd_journal_next, (sd_journal * j), (j))
SDJ(int, sd_journal_set_data_threshold, (sd_journal * j, size_t sz), (j, sz))
SDJ(void, sd_journal_restart_data, (sd_journal * j), (j))
SDJ(int, sd_journal_enumerate_data, (sd_journal * j, const void** data, size_t* l), (j, data, l))
SDJ(int, sd_journal_get_realtime_usec, (sd_journal * j, uint64_t* ret), (j, ret))
SDJ(int, sd_id128_from_string, (const char* s, sd_id128_t* ret), (s, ret))
SDJ(int, sd_journal_get_catalog_for_message_id, (sd_id128_t id, char** text), (id, text))
SDJ(int, sd_journal_get_monotonic_usec, (sd_journal * j, uint64_t* ret, sd_id128_t* ret_boot_id),
    (j, ret, ret_boot_id))

}  // extern "C"
