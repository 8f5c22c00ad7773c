// The core's global objects live in one file: within a file they are built in order, so the
// state can read the constants while it is constructed.
#include "core/app_constants.h"
#include "core/log.h"
#include "core/run_state.h"
#include "core/ui_shared.h"

const AppConstantsTable AppConstants;
ProgramLog LogFile;
UI_Run_State ui_run_state;
UiShared ui_shared;
