#ifndef VESK_RESULT_H
#define VESK_RESULT_H

namespace veskclient {

/// What a step of the run tells its caller. `end_run` is a failure that
/// ends the run: the step has already written its message, and only the
/// loop and start-up end the run, through cleanupall, so that a reader of
/// Bridge::pass and main sees every way out.
enum class [[nodiscard]] Result{ok, end_run};

}  // namespace veskclient

#endif
