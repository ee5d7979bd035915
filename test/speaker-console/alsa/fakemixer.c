/* A sound card without hardware, for the console's mixer tests: an external
 * ALSA control plugin ("fakemixer") with integer mixer controls whose values
 * live in a state file, so that they survive each open of the card and tests
 * (and amixer) can read them.
 *
 * Configuration of a card (ctl.<name>):
 *   type fakemixer
 *   state "<file>"       the values, one line per control: <name>=<v>[,<v>...]
 *   controls {           in this order; each one integer mixer control
 *       <id> { name "Master Playback Volume" min 0 max 255 count 2 value 0 }
 *   }
 *   fail_write true      optional: every write fails with EIO
 * A state file that is missing or lacks a control gives the control its
 * "value" (default: min) on every channel. Every write rewrites the file.
 */
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Both limits are checked in add_control: a ninth control, or a "count" outside 1 to 8, makes the
   open fail with -EINVAL. */
#define MAX_CONTROLS 8
#define MAX_CHANNELS 8
/* add_control rejects a name of 44 bytes or more, so strcpy into this array always leaves room for
   the terminating NUL. */
#define NAME_SIZE 44 /* the size of a control name in ALSA */

/* Only the first `count` entries of `values` are used; min and max are reported to ALSA but are
   not applied to a written value. */
struct control {
    char name[NAME_SIZE];
    long min;
    long max;
    unsigned int count;
    long values[MAX_CHANNELS];
};

/* The element key that every callback receives is an index into `controls`, which holds the
   controls in configuration order; `control_count` entries are valid. ext.private_data points back
   at this struct. */
struct fakemixer {
    snd_ctl_ext_t ext;
    char* state_path;
    int fail_write;
    unsigned int control_count;
    struct control controls[MAX_CONTROLS];
};

/* A missing file leaves the configured defaults. Each line is split at its last '=', so "Master
   Playback Volume=10,20\n" sets channel 0 to 10 and channel 1 to 20. If a name appears on two
   lines, the later line wins. Lines longer than 511 bytes are read in pieces, and each piece is
   parsed as a line of its own. */
static void load_state(struct fakemixer* mixer) {
    FILE* in = fopen(mixer->state_path, "r");
    char line[512];
    if (in == NULL) {
        return;
    }
    while (fgets(line, sizeof(line), in) != NULL) {
        char* equals = strrchr(line, '=');
        unsigned int i;
        if (equals == NULL) {
            continue;
        }
        *equals = '\0';
        for (i = 0; i < mixer->control_count; ++i) {
            struct control* control = &mixer->controls[i];
            char* cursor = equals + 1;
            unsigned int channel;
            if (strcmp(control->name, line) != 0) {
                continue;
            }
            for (channel = 0; channel < control->count; ++channel) {
                char* end = NULL;
                long value = strtol(cursor, &end, 10);
                /* Parsing stops at the first thing that is not a number. Channels with no number
                   keep their earlier value, and numbers beyond `count` are ignored. */
                if (end == cursor) {
                    break;
                }
                control->values[channel] = value;
                /* strtol skips leading whitespace, so "1 2" reads the same as "1,2". */
                cursor = *end == ',' ? end + 1 : end;
            }
        }
    }
    fclose(in);
}

/* Writes every control to "<state>.new" and renames it over the state file, so a reader sees
   either the old file or the new one. The extra 5 bytes hold ".new" and the NUL. */
static int save_state(const struct fakemixer* mixer) {
    size_t size = strlen(mixer->state_path) + 5;
    char* temporary = malloc(size);
    FILE* out;
    unsigned int i;
    int failed = 0;
    if (temporary == NULL) {
        return -ENOMEM;
    }
    snprintf(temporary, size, "%s.new", mixer->state_path);
    out = fopen(temporary, "w");
    if (out == NULL) {
        free(temporary);
        /* An open failure returns the negated errno. A failed close or rename returns -EIO, and
           the ".new" file is left behind. */
        return -errno;
    }
    for (i = 0; i < mixer->control_count; ++i) {
        const struct control* control = &mixer->controls[i];
        unsigned int channel;
        fprintf(out, "%s=", control->name);
        for (channel = 0; channel < control->count; ++channel) {
            fprintf(out, channel > 0 ? ",%ld" : "%ld", control->values[channel]);
        }
        fputc('\n', out);
    }
    /* fclose flushes the buffered output, so a write error first shows up here; the rename is
       skipped in that case. */
    failed = fclose(out) != 0;
    if (!failed) {
        failed = rename(temporary, mixer->state_path) != 0;
    }
    free(temporary);
    return failed ? -EIO : 0;
}

/* Called by ALSA when the handle closes; it frees both allocations. Nothing is saved here, because
   each successful write has already rewritten the file. */
static void fakemixer_close(snd_ctl_ext_t* ext) {
    struct fakemixer* mixer = ext->private_data;
    free(mixer->state_path);
    free(mixer);
}

static int fakemixer_elem_count(snd_ctl_ext_t* ext) {
    const struct fakemixer* mixer = ext->private_data;
    return (int)mixer->control_count;
}

/* `offset` is the position in configuration order. Only the interface and name are set, so
   find_elem later matches by name. */
static int fakemixer_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
    const struct fakemixer* mixer = ext->private_data;
    if (offset >= mixer->control_count) {
        return -EINVAL;
    }
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, mixer->controls[offset].name);
    return 0;
}

/* A name match is tried first. An id with an empty name falls back to its numid, which is 1-based:
   numid 1 gives key 0, and numid 0 or a numid above control_count is not found. */
static snd_ctl_ext_key_t fakemixer_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
    const struct fakemixer* mixer = ext->private_data;
    const char* name = snd_ctl_elem_id_get_name(id);
    unsigned int numid = snd_ctl_elem_id_get_numid(id);
    unsigned int i;
    for (i = 0; i < mixer->control_count; ++i) {
        if (strcmp(mixer->controls[i].name, name) == 0) {
            return i;
        }
    }
    if (name[0] == '\0' && numid >= 1 && numid <= mixer->control_count) {
        return numid - 1;
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

/* Every control is a read-write integer element, with one value per channel. */
static int fakemixer_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                                   unsigned int* count) {
    const struct fakemixer* mixer = ext->private_data;
    if (key >= mixer->control_count) {
        return -EINVAL;
    }
    *type = SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = mixer->controls[key].count;
    return 0;
}

/* A step of 0 is reported for every control. */
static int fakemixer_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* min, long* max, long* step) {
    const struct fakemixer* mixer = ext->private_data;
    if (key >= mixer->control_count) {
        return -EINVAL;
    }
    *min = mixer->controls[key].min;
    *max = mixer->controls[key].max;
    *step = 0;
    return 0;
}

/* Copies exactly `count` longs, the count reported by get_attribute for this key. */
static int fakemixer_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    const struct fakemixer* mixer = ext->private_data;
    if (key >= mixer->control_count) {
        return -EINVAL;
    }
    memcpy(value, mixer->controls[key].values, sizeof(long) * mixer->controls[key].count);
    return 0;
}

/* Returns 1 if any channel changed, 0 if none did, and a negative error if the save failed. The
   file is rewritten even when nothing changed, and the in-memory values are replaced before
   save_state runs. */
static int fakemixer_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
    struct fakemixer* mixer = ext->private_data;
    struct control* control;
    int changed;
    int result;
    if (key >= mixer->control_count) {
        return -EINVAL;
    }
    /* The check comes before the copy, so with fail_write neither memory nor the file changes. */
    if (mixer->fail_write) {
        return -EIO;
    }
    control = &mixer->controls[key];
    changed = memcmp(control->values, value, sizeof(long) * control->count) != 0;
    memcpy(control->values, value, sizeof(long) * control->count);
    result = save_state(mixer);
    return result < 0 ? result : changed;
}

/* -EAGAIN reports that no event is pending; no change event is ever delivered, matching poll_fd of
   -1. */
static int fakemixer_read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask) {
    (void)ext;
    (void)id;
    (void)event_mask;
    return -EAGAIN;
}

static const snd_ctl_ext_callback_t fakemixer_callbacks = {
    .close = fakemixer_close,
    .elem_count = fakemixer_elem_count,
    .elem_list = fakemixer_elem_list,
    .find_elem = fakemixer_find_elem,
    .get_attribute = fakemixer_get_attribute,
    .get_integer_info = fakemixer_get_integer_info,
    .read_integer = fakemixer_read_integer,
    .write_integer = fakemixer_write_integer,
    .read_event = fakemixer_read_event,
};

/* Returns 0 when the key is absent (with *value untouched), 1 when it was read, and -EINVAL when
   it is present but not an integer. */
static int read_long(snd_config_t* node, const char* key, long* value) {
    snd_config_t* entry;
    if (snd_config_search(node, key, &entry) < 0) {
        return 0;
    }
    return snd_config_get_integer(entry, value) < 0 ? -EINVAL : 1;
}

/* min and max stay 0 when absent, because the mixer was zeroed by calloc. `count` defaults to 1. */
static int add_control(struct fakemixer* mixer, snd_config_t* node) {
    struct control* control;
    snd_config_t* entry;
    const char* name;
    long count = 1;
    long value;
    unsigned int channel;
    int has_value;
    if (mixer->control_count >= MAX_CONTROLS || snd_config_search(node, "name", &entry) < 0 ||
        snd_config_get_string(entry, &name) < 0 || strlen(name) >= NAME_SIZE) {
        return -EINVAL;
    }
    control = &mixer->controls[mixer->control_count];
    strcpy(control->name, name);
    if (read_long(node, "min", &control->min) < 0 || read_long(node, "max", &control->max) < 0 ||
        read_long(node, "count", &count) < 0 || count < 1 || count > MAX_CHANNELS) {
        return -EINVAL;
    }
    /* With "value" given, every channel starts at it; without it, every channel starts at min.
       load_state may then override either. */
    has_value = read_long(node, "value", &value);
    if (has_value < 0) {
        return -EINVAL;
    }
    control->count = (unsigned int)count;
    for (channel = 0; channel < control->count; ++channel) {
        control->values[channel] = has_value ? value : control->min;
    }
    /* The count grows only after the control is complete; on any earlier error the whole open
       fails. */
    ++mixer->control_count;
    return 0;
}

/* Keys outside the known set fail with -EINVAL. "comment", "type" and "hint" are skipped. "state"
   is required; a repeated "state" frees the earlier copy and the later one wins. */
static int configure(struct fakemixer* mixer, snd_config_t* conf) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(node, &id) < 0) {
            continue;
        }
        if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) {
            continue;
        }
        if (strcmp(id, "state") == 0) {
            const char* path;
            if (snd_config_get_string(node, &path) < 0) {
                return -EINVAL;
            }
            free(mixer->state_path);
            mixer->state_path = strdup(path);
            if (mixer->state_path == NULL) {
                return -ENOMEM;
            }
        } else if (strcmp(id, "fail_write") == 0) {
            /* snd_config_get_bool gives 0 or 1, or a negative error that is passed on. */
            const int flag = snd_config_get_bool(node);
            if (flag < 0) {
                return flag;
            }
            mixer->fail_write = flag;
        } else if (strcmp(id, "controls") == 0) {
            snd_config_iterator_t j, next_control;
            /* Each child of "controls" becomes one control in iteration order; the child's own id
               is not used. */
            snd_config_for_each(j, next_control, node) {
                const int result = add_control(mixer, snd_config_iterator_entry(j));
                if (result < 0) {
                    return result;
                }
            }
        } else {
            return -EINVAL;
        }
    }
    return mixer->state_path == NULL ? -EINVAL : 0;
}

/* Opens the card in a fixed order: read the configuration, overlay the state file, fill in the
   external-control description, then create the handle. Each failure frees everything allocated so
   far. */
SND_CTL_PLUGIN_DEFINE_FUNC(fakemixer) {
    struct fakemixer* mixer = calloc(1, sizeof(*mixer));
    int result;
    (void)root;
    if (mixer == NULL) {
        return -ENOMEM;
    }
    result = configure(mixer, conf);
    if (result < 0) {
        free(mixer->state_path);
        free(mixer);
        return result;
    }
    /* This runs after configure, so values in the file take the place of each control's configured
       "value". */
    load_state(mixer);

    mixer->ext.version = SND_CTL_EXT_VERSION;
    mixer->ext.card_idx = 0;
    strcpy(mixer->ext.id, "fakemixer");
    strcpy(mixer->ext.driver, "fakemixer");
    strcpy(mixer->ext.name, "Fake mixer");
    strcpy(mixer->ext.longname, "Fake mixer for tests");
    strcpy(mixer->ext.mixername, "Fake mixer");
    /* With poll_fd set to -1, read_event is the only path for events. */
    mixer->ext.poll_fd = -1;
    mixer->ext.callback = &fakemixer_callbacks;
    mixer->ext.private_data = mixer;

    /* After success, the struct lives until ALSA calls fakemixer_close. */
    result = snd_ctl_ext_create(&mixer->ext, name, mode);
    if (result < 0) {
        free(mixer->state_path);
        free(mixer);
        return result;
    }
    *handlep = mixer->ext.handle;
    return 0;
}

/* Exports the open function under the plugin type's name, so a card with "type fakemixer" can find
   it. */
SND_CTL_PLUGIN_SYMBOL(fakemixer)
