// The readergate program itself, headless: one instance per user, the
// registry announcement while it runs and its withdrawal at the end.

#include "TestSupport.h"

#include "common/files.h"

#include <QDate>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

TEST(Program, OneInstanceAnnouncedWhileItRunsAndWithdrawnAtTheEnd)
{
    const std::string home = rgtest::freshHome("program");
    rgtest::writeFile(home + "/Option.ini", "[SET]\r\nS_PORT=0\r\n");
    qputenv("READERGATE_HOME", QByteArray::fromStdString(home));

    rgtest::Child first;
    ASSERT_TRUE(first.start(QStringLiteral(READERGATE), {QStringLiteral("--headless")}));
    const long handle = std::stol(first.readyWord());
    EXPECT_GT(handle, 0);
    const std::string key = "\\SOFTWARE\\PEXA\\TAVOR\\";
    EXPECT_EQ(common::RegReadInt(2, key, "HANDLE"), handle);
    EXPECT_FALSE(common::RegReadString(2, key, "VERSION").empty());
    EXPECT_EQ(common::RegReadString(2, "\\SOFTWARE\\VAN_POS_SECURITY\\COMPANY\\", "COMPANY CODE"), "PX");

    // A second start ends at once without a window.
    QProcess second;
    second.start(QStringLiteral(READERGATE), {QStringLiteral("--headless")});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardOutput().isEmpty());
    EXPECT_EQ(common::RegReadInt(2, key, "HANDLE"), handle);

    first.stop(); // SIGTERM: the tray menu's "Exit"
    EXPECT_EQ(common::RegReadInt(2, key, "HANDLE"), 0);
    EXPECT_EQ(common::RegReadString(2, key, "HANDLE_REG_TIME"), "");
    const std::string log = rgtest::readFile(
        home + "/Log/Log" + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdString() + ".txt");
    EXPECT_NE(log.find("[Program Start  ][Ver:"), std::string::npos);
    EXPECT_NE(log.find("[Program End    ]"), std::string::npos);
    qunsetenv("READERGATE_HOME");
}
