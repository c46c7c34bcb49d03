/*
 * Hands out increasing IDs under a mutex, wrapping from INT_MAX back to 1.
 */
#include "cxcore/Sync.h"

#include <climits>

KestroIDServer::KestroIDServer(int firstID, bool, const char*) : m_next(firstID > 0 ? firstID : 1) {}

int KestroIDServer::GetNextID()
{
    std::lock_guard<std::mutex> g(m_lock);
    int id = m_next;
    m_next = (m_next == INT_MAX) ? 1 : m_next + 1;
    return id;
}
