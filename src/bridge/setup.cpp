/*
 * Sends one provisioning result line to the sink, then "END 0" in every case.
 */
#include "bridge/setup.h"

namespace zembra_app::bridge {

void run_setup(const LineSink& sink, const zplatform::Result<ProvisionContext>& ctx) {
  if (ctx.ok() && ensure_tools(*ctx).ok())
    sink("STAT bereit");
  else
    sink("ERR Einrichtung fehlgeschlagen.");
  sink("END 0");
}

}  // namespace zembra_app::bridge
