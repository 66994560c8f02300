// Binding the host's output routines into a FilterInstance (user1 = the Session).
// What each routine collects is in session.cpp; what it prints when tracing, in tracer.cpp.
#pragma once

#include "pngfilter/pngfilter.h"

namespace pnghost {

class Module;
class Session;

// VwLocalUp (every slot SODummy), then VwSetSoRtn for each routine pnghost handles, then
// VwSetUser(session, 0).
void BindRoutines(const Module& module, FilterInstance* instance, Session* session);

}  // namespace pnghost
