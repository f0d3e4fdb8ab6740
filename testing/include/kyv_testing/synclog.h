#pragma once
// The sync-order recorder (testing/powercut/synclog.c): switches for a binary that links it.
// Test code only.
#ifdef __cplusplus
extern "C" {
#endif

// Appends every recorded call of this process to the file from now on (replacing an earlier log).
void kyv_synclog_start(const char* path);
void kyv_synclog_stop(void);
// The syncs to leave out from now on ("F:glob|D:glob|S:glob"); empty or NULL: none.
void kyv_synclog_drop(const char* patterns);
// 1: the recorder is in the process.
int kyv_synclog_loaded(void);

#ifdef __cplusplus
}
#endif
