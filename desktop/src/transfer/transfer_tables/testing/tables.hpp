#pragma once

// The process-wide tables of file transfer emptied, for tests and
// benchmarks alone: the program never empties them at once (each entry
// goes by its own step: completed, aborted, given up, cancelled).

namespace hl::transfer_tables {

// The uploads in progress and the recent completions.
void clear_incoming_for_testing();

// The outgoing queue with its progress, pause and cancel tables.
void clear_outgoing_for_testing();

}  // namespace hl::transfer_tables
