/* read_status.c: reads the UPS status that zelagent publishes in System V
 * shared memory, as any local program may do.
 *
 *   cc -Wall -o read_status read_status.c && ./read_status
 *   condition 2 line 2
 *
 * The segment has key 877 and 8 bytes: the condition word, then the line
 * word, both signed 32-bit integers in the host's byte order. It is attached
 * read-only: the daemon is its only writer, and a segment that others could
 * write is not believed. Exit status 0 printed, 2 no segment (zelagent has
 * not run since the host started), 4 not believed, 1 other failure. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#define STATUS_KEY 877
#define STATUS_SIZE 8

int main(void) {
  int id = shmget((key_t)STATUS_KEY, STATUS_SIZE, 0); /* find it, never create it */
  if (id < 0) {
    fprintf(stderr, "read_status: no status segment: %s\n", strerror(errno));
    return errno == ENOENT ? 2 : 1;
  }
  /* Root made it and only root may write it, or its words prove nothing. */
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) != 0) {
    fprintf(stderr, "read_status: cannot look at the segment: %s\n", strerror(errno));
    return 1;
  }
  if (info.shm_perm.uid != 0 || info.shm_perm.cuid != 0 || (info.shm_perm.mode & 022) != 0) {
    fprintf(stderr, "read_status: the segment could be written by others: not believed\n");
    return 4;
  }
  const void *address = shmat(id, NULL, SHM_RDONLY);
  if (address == (void *)-1) {
    fprintf(stderr, "read_status: cannot attach: %s\n", strerror(errno));
    return 1;
  }
  /* Two separate stores on the daemon's side, no lock: a reader may see a new
   * condition beside the line status of the poll cycle before. */
  int32_t words[2];
  memcpy(words, address, sizeof words);
  shmdt(address);

  /* condition: 1 contact with the UPS service lost (also: start-up not yet
   * published), 2 normal, 3 degraded, 4 failed.
   * line: 2 normal, 4 power failure (0 until the first publish). */
  printf("condition %d line %d\n", (int)words[0], (int)words[1]);
  return 0;
}
