#pragma once
// What the agent program sets up for itself before anything else runs.

// Files and folders the agent creates are its user's alone (owner read and
// write only), whatever mask the starting shell or service manager passed on.
void RestrictNewFiles();
// Lets the process hold as many connections as the request servers allow
// (idle POS connections count as open files).
void RaiseOpenFileLimit();
