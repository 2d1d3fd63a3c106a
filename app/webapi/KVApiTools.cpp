#include "app/webapi/KVApiTools.h"

KVApiTools *KVApiTools::shareApiTool()
{
    // Never destroyed: callers on worker threads may still be inside it at exit.
    static KVApiTools *const tools = new KVApiTools();
    return tools;
}

KVApiTools::KVApiTools(ShellServices shell)
    : m_shell(std::move(shell)),
      m_thumbImg_semaphore(std::make_shared<QSemaphore>(3))
{
}

std::shared_ptr<QSemaphore> KVApiTools::thumbImg_semaphore() const
{
    std::lock_guard lock(m_mutex);
    return m_thumbImg_semaphore;
}

void KVApiTools::setThumbImg_semaphore(std::shared_ptr<QSemaphore> semaphore)
{
    std::lock_guard lock(m_mutex);
    m_thumbImg_semaphore = std::move(semaphore);
}
