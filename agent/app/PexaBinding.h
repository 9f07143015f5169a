#pragma once
// The Pexa library's entry points the agent core uses: PSHA256 for the
// settings password and Pexa_Approval_BIN for the BIN table download.

namespace intake {
class AgentCore;
}

// Before the core starts (TGV digests the blank password while it loads).
void BindPexaLibrary(intake::AgentCore& core);
