#pragma once
// The test desktop's side of the host-side objects: it calls them through
// the bridge's own proxies (QBProxyForDesktop3_ap.cpp, linked in).
//
// Caller mode, a process that makes one call and exits:
//   dr_test_desktop -caller <reference file> <object> <method> <arg>...
// <reference file> holds the packed marshalled reference of the object
// (1: IQBProxyForDesktop3, 2: IQBProxyGUIOperationsForDesktop); <method> is
// a method name, or a number sent raw with the arguments as texts at "0",
// "1", .... Arguments are texts; "@<file>" stands for the file's content
// (block arguments are packed block text); bools are "true" or "false".
// Prints "result=<n>", then "out<position>=<value>" per out-value, values
// with \r, \n and \\ escaped; exit status 0 when the call was made.
//
// Script command "callback <object> <method> <arg>..." (fields separated by
// tabs), arriving as RunDesktopScriptCmd (interface 1, id 16): the same call
// through the references the bridge handed over in SetQBProxyInterfaces
// (id 7); its lines go to the trace file (DR_DESKTOP_TRACE) as
// "callback\t<line>".
#include <string>
#include <vector>

#include "cxcore/AString.h"

namespace TestDesktopHostSide {

int RunCaller(int argc, char** argv);
// Sees every request of the desktop's main object before it is answered.
void OnDesktopRequest(int object, unsigned method, const AString& request);

}  // namespace TestDesktopHostSide
