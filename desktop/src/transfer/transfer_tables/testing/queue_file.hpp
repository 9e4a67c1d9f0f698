#pragma once

// The saved outgoing queue's restore played again and its reads failed on
// demand, for tests alone: the program restores once a run, and no path of
// it makes a read fail on purpose.

namespace hl::transfer_tables {

// The next save restores first again, as the first of a run does.
void forget_restore_for_testing();

// Fault injection by count: the next n reads of the saved queue or its list
// of fetched transfers fail with "Too many open files (os error 24)"; 0
// switches the fault off.
void fail_queue_reads_for_testing(int n);

}  // namespace hl::transfer_tables
