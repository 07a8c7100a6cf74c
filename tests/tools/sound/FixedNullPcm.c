// An ALSA capture PCM of one fixed format for the prepared test devices: alsa-lib's own null PCM
// takes every format, so it cannot stand in for a device that offers one. It delivers silence,
// below the file plugin, whose infile puts the prepared samples in place of the silence; or,
// with `infile`, the samples of that file itself (raw, in the device's format; silence after its
// end), which the file plugin cannot give a reader that takes more than a buffer in one read.
//   pcm_type.zirir_fixed { lib "/path/to/libasound_module_pcm_zirir_fixed.so" }
//   slave.pcm { type zirir_fixed format S16_LE channels 2 rate 48000 realtime false }
// With `realtime true` it delivers at the pace of its rate, as a microphone does, and overruns
// when the reader falls a whole buffer behind; otherwise as fast as it is read. With `realtime
// hold` it keeps that pace but holds a full buffer for a reader that falls behind, as if it
// waited, and catches up once it is read: no overrun, so that no sample is lost however late a
// loaded machine runs the reader. With `busy true` it refuses to open, as a device another
// program holds does.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum pace { AS_READ, REALTIME, REALTIME_HOLD };

typedef struct {
    snd_pcm_ioplug_t io;
    enum pace pace;
    struct timespec started;
    int infile; // -1 for silence
} fixed_pcm;

static snd_pcm_uframes_t elapsed_frames(const fixed_pcm* pcm)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = (double)(now.tv_sec - pcm->started.tv_sec) +
                           (double)(now.tv_nsec - pcm->started.tv_nsec) * 1e-9;
    return (snd_pcm_uframes_t)(seconds * pcm->io.rate);
}

static int fixed_start(snd_pcm_ioplug_t* io)
{
    fixed_pcm* pcm = io->private_data;
    clock_gettime(CLOCK_MONOTONIC, &pcm->started);
    // The poll descriptor wakes the reader once a period (at once, when not paced).
    const long period_ns =
        pcm->pace != AS_READ ? (long)((double)io->period_size * 1e9 / io->rate) : 1;
    const struct timespec period = {period_ns / 1000000000, period_ns % 1000000000};
    const struct itimerspec timer = {period, period};
    timerfd_settime(io->poll_fd, 0, &timer, NULL);
    return 0;
}

static int fixed_stop(snd_pcm_ioplug_t* io)
{
    const struct itimerspec off = {{0, 0}, {0, 0}};
    timerfd_settime(io->poll_fd, 0, &off, NULL);
    return 0;
}

// The hardware position, within the buffer: a period ahead of the reader when not paced. A
// held buffer is full but for one frame: a whole buffer would read as an empty one.
static snd_pcm_sframes_t fixed_pointer(snd_pcm_ioplug_t* io)
{
    fixed_pcm* pcm = io->private_data;
    if (pcm->pace == AS_READ)
        return (snd_pcm_sframes_t)((io->appl_ptr + io->period_size) % io->buffer_size);
    snd_pcm_uframes_t hw = elapsed_frames(pcm);
    if (hw > io->appl_ptr + io->buffer_size) {
        if (pcm->pace == REALTIME)
            return -EPIPE;
        hw = io->appl_ptr + io->buffer_size - 1;
    }
    return (snd_pcm_sframes_t)(hw % io->buffer_size);
}

// The next `size` frames of the infile, or as many as it still holds, then silence.
static snd_pcm_uframes_t read_infile(fixed_pcm* pcm, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    snd_pcm_ioplug_t* io = &pcm->io;
    const ssize_t frame_bytes = snd_pcm_format_physical_width(io->format) / 8 * io->channels;
    char* bytes = malloc((size_t)frame_bytes * size);
    if (bytes == NULL)
        return 0;
    size_t got = 0;
    while (got < (size_t)frame_bytes * size) {
        const ssize_t n = read(pcm->infile, bytes + got, (size_t)frame_bytes * size - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    const snd_pcm_uframes_t frames = got / (size_t)frame_bytes;
    snd_pcm_channel_area_t source[io->channels];
    for (unsigned int c = 0; c < io->channels; ++c) {
        source[c].addr = bytes;
        source[c].first = c * (unsigned int)snd_pcm_format_physical_width(io->format);
        source[c].step = (unsigned int)(frame_bytes * 8);
    }
    snd_pcm_areas_copy(areas, offset, source, 0, io->channels, frames, io->format);
    free(bytes);
    return frames;
}

static snd_pcm_sframes_t fixed_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    fixed_pcm* pcm = io->private_data;
    const snd_pcm_uframes_t read = pcm->infile >= 0 ? read_infile(pcm, areas, offset, size) : 0;
    snd_pcm_areas_silence(areas, offset + read, io->channels, size - read, io->format);
    return (snd_pcm_sframes_t)size;
}

static int fixed_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                              unsigned short* revents)
{
    (void)nfds;
    uint64_t expirations;
    if (pfd[0].revents & POLLIN) {
        ssize_t ignored = read(io->poll_fd, &expirations, sizeof expirations);
        (void)ignored;
    }
    *revents = (pfd[0].revents & POLLIN) ? POLLIN : 0;
    return 0;
}

static int fixed_close(snd_pcm_ioplug_t* io)
{
    fixed_pcm* pcm = io->private_data;
    close(io->poll_fd);
    if (pcm->infile >= 0)
        close(pcm->infile);
    free(pcm);
    return 0;
}

static const snd_pcm_ioplug_callback_t fixed_callbacks = {
    .start = fixed_start,
    .stop = fixed_stop,
    .pointer = fixed_pointer,
    .transfer = fixed_transfer,
    .poll_revents = fixed_poll_revents,
    .close = fixed_close,
};

SND_PCM_PLUGIN_DEFINE_FUNC(zirir_fixed)
{
    (void)root;
    snd_pcm_format_t format = SND_PCM_FORMAT_S32_LE;
    long channels = 4;
    long rate = 16000;
    enum pace pace = AS_READ;
    int busy = 0;
    const char* infile = NULL;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0)
            continue;
        if (strcmp(id, "format") == 0) {
            const char* text;
            if (snd_config_get_string(n, &text) < 0 ||
                (format = snd_pcm_format_value(text)) == SND_PCM_FORMAT_UNKNOWN)
                return -EINVAL;
        } else if (strcmp(id, "channels") == 0) {
            if (snd_config_get_integer(n, &channels) < 0 || channels < 1)
                return -EINVAL;
        } else if (strcmp(id, "rate") == 0) {
            if (snd_config_get_integer(n, &rate) < 0 || rate < 1)
                return -EINVAL;
        } else if (strcmp(id, "realtime") == 0) {
            const char* text;
            int on;
            if (snd_config_get_string(n, &text) >= 0 && strcmp(text, "hold") == 0)
                pace = REALTIME_HOLD;
            else if ((on = snd_config_get_bool(n)) >= 0)
                pace = on ? REALTIME : AS_READ;
            else
                return -EINVAL;
        } else if (strcmp(id, "infile") == 0) {
            if (snd_config_get_string(n, &infile) < 0)
                return -EINVAL;
        } else if (strcmp(id, "busy") == 0) {
            if ((busy = snd_config_get_bool(n)) < 0)
                return -EINVAL;
        } else {
            SNDERR("Unknown field %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_CAPTURE)
        return -EINVAL;
    if (busy)
        return -EBUSY;

    fixed_pcm* pcm = calloc(1, sizeof *pcm);
    if (pcm == NULL)
        return -ENOMEM;
    pcm->infile = -1;
    if (infile != NULL && (pcm->infile = open(infile, O_RDONLY | O_CLOEXEC)) < 0) {
        const int err = -errno;
        SNDERR("Cannot open %s", infile);
        free(pcm);
        return err;
    }
    pcm->pace = pace;
    pcm->io.version = SND_PCM_IOPLUG_VERSION;
    pcm->io.name = "zirir fixed-format null capture";
    pcm->io.callback = &fixed_callbacks;
    pcm->io.private_data = pcm;
    pcm->io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    pcm->io.poll_events = POLLIN;
    int err = pcm->io.poll_fd < 0 ? -errno : snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
    if (err < 0) {
        if (pcm->io.poll_fd >= 0)
            close(pcm->io.poll_fd);
        if (pcm->infile >= 0)
            close(pcm->infile);
        free(pcm);
        return err;
    }
    const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    const unsigned int formats[] = {(unsigned int)format};
    if ((err = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&pcm->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_CHANNELS,
                                               (unsigned int)channels, (unsigned int)channels)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_RATE, (unsigned int)rate,
                                               (unsigned int)rate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64,
                                               1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&pcm->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
        snd_pcm_ioplug_delete(&pcm->io);
        return err;
    }
    *pcmp = pcm->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(zirir_fixed);
