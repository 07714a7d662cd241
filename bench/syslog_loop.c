/* The syslog comparison: the least a program can do to send each line of its
 * standard input to the system log, one syslog(3) call per line, with the
 * tag, options, facility and priority kovrel uses by default. */
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

int main(void)
{
	char *line = NULL;
	size_t cap = 0;

	openlog("kovrel", LOG_PID | LOG_NDELAY, LOG_DAEMON);
	while (getline(&line, &cap, stdin) > 0)
		syslog(LOG_NOTICE, "%s", line);
	closelog();
	free(line);
	return 0;
}
