/* A capture device for tests that keeps real time without a sound card: silence at a fixed rate,
 * frames becoming readable as the clock advances (less than one buffer ahead of the reader, so
 * nothing is overrun). ALSA's "file" plugin layered over it replaces the silence with a raw
 * fixture, which makes a paced microphone of a file.
 *
 *   pcm_type.lumora_clock { lib "/path/libasound_module_pcm_lumora_clock.so" }
 *   pcm.mic { type lumora_clock; rate 48000; channels 2 }
 *
 * Optional "fail_after_ms N": the device reports itself gone (-ENODEV) N ms after it started. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
    snd_pcm_ioplug_t io;
    int timer_fd;
    struct timespec started;
    int running;
    long fail_after_ms;
    snd_pcm_uframes_t hw_total;
} clock_dev;

static double since(const struct timespec *t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0->tv_sec) + (double)(now.tv_nsec - t0->tv_nsec) / 1e9;
}

static int clock_start(snd_pcm_ioplug_t *io) {
    clock_dev *d = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &d->started);
    d->hw_total = 0;
    d->running = 1;
    long ns = (long)((double)io->period_size * 1e9 / (double)io->rate);
    struct itimerspec its = {{ns / 1000000000L, ns % 1000000000L},
                             {ns / 1000000000L, ns % 1000000000L}};
    return timerfd_settime(d->timer_fd, 0, &its, NULL) < 0 ? -errno : 0;
}

static int clock_stop(snd_pcm_ioplug_t *io) {
    clock_dev *d = io->private_data;
    struct itimerspec off;
    memset(&off, 0, sizeof off);
    timerfd_settime(d->timer_fd, 0, &off, NULL);
    d->running = 0;
    return 0;
}

static snd_pcm_sframes_t clock_pointer(snd_pcm_ioplug_t *io) {
    clock_dev *d = io->private_data;
    if (!d->running)
        return (snd_pcm_sframes_t)(d->hw_total % io->buffer_size);
    double secs = since(&d->started);
    if (d->fail_after_ms > 0 && secs * 1000.0 >= (double)d->fail_after_ms)
        return -ENODEV;
    snd_pcm_uframes_t due = (snd_pcm_uframes_t)(secs * (double)io->rate);
    /* At most one frame short of a full buffer ahead. ALSA reads the pointer modulo the buffer:
     * a reader that paused for a buffer's time would otherwise find the pointer exactly a buffer
     * on, see no progress at all, and the clamp would then hold it there for good (the device
     * stalls). A full buffer is also an overrun for a capture stream. */
    snd_pcm_uframes_t limit = io->appl_ptr + io->buffer_size - 1;
    if (due > limit)
        due = limit;
    if (due > d->hw_total)
        d->hw_total = due;
    return (snd_pcm_sframes_t)(d->hw_total % io->buffer_size);
}

static snd_pcm_sframes_t clock_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
    return (snd_pcm_sframes_t)size;
}

static int clock_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfds, unsigned int nfds,
                              unsigned short *revents) {
    clock_dev *d = io->private_data;
    uint64_t ticks;
    (void)pfds;
    (void)nfds;
    while (read(d->timer_fd, &ticks, sizeof ticks) > 0) {
    }
    *revents = POLLIN;
    return 0;
}

static int clock_close(snd_pcm_ioplug_t *io) {
    clock_dev *d = io->private_data;
    close(d->timer_fd);
    free(d);
    return 0;
}

static const snd_pcm_ioplug_callback_t clock_callbacks = {
    .start = clock_start,
    .stop = clock_stop,
    .pointer = clock_pointer,
    .transfer = clock_transfer,
    .close = clock_close,
    .poll_revents = clock_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(lumora_clock) {
    snd_config_iterator_t i, next;
    long rate = 48000, channels = 2, fail_after_ms = 0;
    (void)root;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint"))
            continue;
        if (!strcmp(id, "rate") && snd_config_get_integer(n, &rate) == 0)
            continue;
        if (!strcmp(id, "channels") && snd_config_get_integer(n, &channels) == 0)
            continue;
        if (!strcmp(id, "fail_after_ms") && snd_config_get_integer(n, &fail_after_ms) == 0)
            continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;
    clock_dev *d = calloc(1, sizeof *d);
    if (!d)
        return -ENOMEM;
    d->fail_after_ms = fail_after_ms;
    d->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (d->timer_fd < 0) {
        free(d);
        return -errno;
    }
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "lumora test clock";
    d->io.callback = &clock_callbacks;
    d->io.private_data = d;
    d->io.poll_fd = d->timer_fd;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 1; /* mmap access emulated over transfer(), as rate conversion needs it */
    int err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
    if (err < 0) {
        close(d->timer_fd);
        free(d);
        return err;
    }
    unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               (unsigned)channels, (unsigned)channels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_RATE, (unsigned)rate,
                                               (unsigned)rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 4096,
                                               64 * 1024)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
        snd_pcm_ioplug_delete(&d->io);
        return err;
    }
    *pcmp = d->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(lumora_clock);
