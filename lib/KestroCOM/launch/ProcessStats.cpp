/*
 * Reads or writes a ProcessStats record's fields under short keys, the direction set by `reading`.
 */
#include "ProcessStats.h"

io::ReadError ProcessStats::DoDataExchange(io::CBlock& block, bool reading)
{
    // Seeded from m_Pid, so a missing "pid" key leaves it unchanged when reading.
    int pid = m_Pid;
    io::DoDataExchange(block, reading, "pid", pid);
    m_Pid = pid;
    io::DoDataExchange(block, reading, "nam", m_Name);
    io::DoDataExchange(block, reading, "path", m_Path);
    io::DoDataExchange(block, reading, "uname", m_UserName);
    io::DoDataExchange(block, reading, "stime", m_StartTime);
    return GetReadError();
}
