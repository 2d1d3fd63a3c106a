# What a joined (unity) build leaves alone: whole targets, and single sources (paths from the
# checkout's top) whose file-local names or macros clash with another source of their target.
set(KV_UNITY_SKIP_TARGETS)
set(KV_UNITY_SKIP_SOURCES)
