/*
 * Adapts a device::TIODM to the input::DeviceLink calls that the steps use. Commands, the stored
 * reply, the device selector and the signature pad are forwarded to the TIODM or to its PexaPosV()
 * object, and the stored reply is copied into an input::StoredReply. The TIODM's stored-reply
 * notification is routed through m_listener, so a listener set later with SetReplyListener takes
 * effect without registering again. Two free helpers sit alongside: the waiter factory and the
 * mapping of setup values into InputSettings.
 */
#include "input/TiodmLink.h"

#include "common/text.h"
#include "config/TGV.h"
#include "device/TIODM.h"
#include "input/DeviceWaiter.h"

namespace input {

TiodmLink::TiodmLink(device::TIODM& io) : m_io(io)
{
    // The lambda captures this and calls whatever m_listener holds at the time; while no listener
    // is set, a notification is dropped.
    m_io.SetStoredListener([this] {
        if (m_listener)
            m_listener();
    });
}

TiodmLink::~TiodmLink()
{
    // Unhooks the lambda that holds this, so a later store on the TIODM cannot call into a
    // destroyed link.
    m_io.SetStoredListener({});
}

int TiodmLink::Send(int cmd, int gcd, std::string_view data, int jcd, std::string& error)
{
    // ReqCmd takes error before data and jcd; only the argument order differs from the DeviceLink
    // signature.
    return m_io.ReqCmd(cmd, gcd, error, data, jcd);
}

StoredReply TiodmLink::Stored() const
{
    device::TIODM::Stored s = m_io.StoredReply();
    StoredReply r;
    r.cmd = s.cmd;
    r.gcd = s.gcd;
    r.jcd = s.jcd;
    r.rcd = s.rcd;
    // Swapping moves the strings out of the local copy s instead of copying them a second time.
    r.data.swap(s.data);
    r.hexData.swap(s.hexData);
    return r;
}

void TiodmLink::ClearStored()
{
    m_io.ClearStored();
}

void TiodmLink::SetStored(int cmd, int gcd, int jcd, int rcd, std::string_view data)
{
    m_io.SetStored(cmd, gcd, jcd, rcd, data);
}

void TiodmLink::SetReplyListener(std::function<void()> listener)
{
    m_listener = std::move(listener);
}

void TiodmLink::Reset()
{
    m_io.Reset();
}

void TiodmLink::AbandonCommand()
{
    m_io.AbandonCommand();
}

std::unique_ptr<Waiter> MakeAgentWaiter()
{
    return std::make_unique<DeviceWaiter>();
}

int TiodmLink::UseDevice() const
{
    return m_io.PexaPosV().UseDevice();
}

void TiodmLink::SetUseDevice(int value)
{
    m_io.PexaPosV().setUseDevice(value);
}

std::string TiodmLink::RcvData() const
{
    return m_io.PexaPosV().RcvData();
}

std::string TiodmLink::RcvHexData() const
{
    return m_io.PexaPosV().RcvHexData();
}

std::string TiodmLink::Emv() const
{
    return m_io.PexaPosV().Emv();
}

int TiodmLink::ReqSignA(int padType, std::string_view tid, std::string& error, std::string_view message,
                        std::string_view screenCode, int amount)
{
    return m_io.ReqSignA(padType, tid, error, message, screenCode, amount);
}

int TiodmLink::SignLen() const
{
    return m_io.PexaPosV().SignLen();
}

std::string TiodmLink::Sign()
{
    return m_io.PexaPosV().Sign();
}

std::string TiodmLink::Bmp() const
{
    const std::string bmp = m_io.PexaPosV().BmpData();
    // An empty bitmap stays empty; otherwise the bytes are turned into hex text behind a '$'
    // marker.
    return bmp.empty() ? std::string() : "$" + common::BytesToHex(bmp);
}

InputSettings SettingsFrom(const config::SetupValues& setup, int inputMaxWaitSec)
{
    InputSettings s;
    s.DISP_YN = setup.DISP_YN;
    s.TIT_YN = setup.TIT_YN;
    s.TIT_MOTOR_YN = setup.TIT_MOTOR_YN;
    s.TIT_MOUT_YN = setup.TIT_MOUT_YN;
    s.ED907_YN = setup.ED907_YN;
    s.CASH_PAD_YN = setup.CASH_PAD_YN;
    s.SCMC_CD = setup.SCMC_CD;
    s.RECEIVE_TYPE = setup.RECEIVE_TYPE;
    s.DSC_YN = setup.DSC_YN;
    s.InputMaxWaitSec = inputMaxWaitSec;
    // The card number check is wrapped in a callable, so InputSettings carries
    // config::TGV::CheckCardNo without the steps calling config directly.
    s.CheckCardNo = [](const std::string& number) { return config::TGV::CheckCardNo(number); };
    return s;
}

} // namespace input
