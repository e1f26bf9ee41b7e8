// Bodies of the commands that steer running jobs. Each reaches only a
// registered job and answers null whether or not there was one.
#pragma once

#include <string>
#include <tuple>

#include "core/command_args.hpp"
#include "core/answer.hpp"

namespace qx {

class App;

Answer cancel_job_command(App& app, const ProductArgs& args);

struct SetPausedArgs {
  std::string product;
  bool paused = false;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("product", &SetPausedArgs::product), arg("paused", &SetPausedArgs::paused));
  }
};
Answer set_paused_command(App& app, const SetPausedArgs& args);

struct SetMirrorExcludedArgs {
  std::string host;
  bool excluded = false;
  static constexpr auto arg_fields() {
    return std::make_tuple(arg("host", &SetMirrorExcludedArgs::host),
                           arg("excluded", &SetMirrorExcludedArgs::excluded));
  }
};
Answer set_mirror_excluded_command(App& app, const SetMirrorExcludedArgs& args);

}  // namespace qx
