#pragma once

// Makes the child of a fork able to use every index and Vector: the locks
// that the parent's other threads held (an index's guard, the lock between
// lock-free readers and point writers) are set free there, since those
// threads do not go on in the child. Multiprocessing forks by default on
// Linux, often while other threads run queries. Idempotent.
void installForkHandlers();
