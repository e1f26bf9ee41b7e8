/*
 * Hands the arguments on to functions that work on the shared state; no job is touched directly
 * here.
 */
#include "commands/commands_jobs.hpp"

#include "core/app.hpp"

namespace qx {

Answer cancel_job_command(App& app, const ProductArgs& args) {
  cancel_job(app.state(), args.product);
  return nlohmann::json(nullptr);
}

Answer set_paused_command(App& app, const SetPausedArgs& args) {
  set_paused(app.state(), args.product, args.paused);
  return nlohmann::json(nullptr);
}

// Takes a host and no product, so it names no single job.
Answer set_mirror_excluded_command(App& app, const SetMirrorExcludedArgs& args) {
  set_mirror_excluded(app.state(), args.host, args.excluded);
  return nlohmann::json(nullptr);
}

}  // namespace qx
