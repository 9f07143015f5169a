#pragma once
// A fresh temporary folder per test, with every state location of the
// platform stand-ins pointed into it.

#include "common/files.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <string>

class TempEnv
{
public:
    TempEnv()
    {
        m_root = m_dir.path().toStdString();
        setenv("ORVANTIS_HOME", m_root.c_str(), 1);
        setenv("PEXA_REGISTRY", (m_root + "/registry.db").c_str(), 1);
        setenv("PEXA_COMDIR", (m_root + "/com").c_str(), 1);
        setenv("PEXA_WINMSG_DIR", (m_root + "/winmsg").c_str(), 1);
        setenv("PEXA_DOCUMENTS", (m_root + "/Documents").c_str(), 1);
        common::SetProgramFolder(m_root);
    }
    const std::string& root() const { return m_root; }

private:
    QTemporaryDir m_dir;
    std::string m_root;
};
