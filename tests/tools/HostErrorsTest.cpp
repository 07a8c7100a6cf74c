// zirir-host refusing what it cannot do: one clear message, its exit code, nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include "ChildProcess.h"
#include "Files.h"
#include "Library.h"
#include "NamedCases.h"
#include "ToolsSupport.h"
#include "ZirirVersion.h"

namespace zirir::test {
namespace {

// Runs the zirir-host program with arguments it has to refuse, and checks its exit code, its
// message and the folder it ran in. A refusal is a row of a table: the fixture makes the input
// files the row names, the placeholders in its arguments and message are replaced by real paths,
// and one shared test body runs the host and compares the folder's listing before and after. The
// files must therefore exist before the first listing is taken. Help and version requests have a
// smaller table, checked against standard output. Situations a row cannot express, such as an
// earlier output, a held file, a removed working folder or a huge sparse input, are set up by hand
// in the tests at the end.
struct ErrorCase {
    // Not owned: it must point at a literal or at a string that lives as long as the tests, as
    // OptionsNotTaken arranges with a static container.
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the working directory
    // The rows expect 1 for a run that failed and 2 for a command line that was not understood;
    // the test holds the former to a single line of message.
    int exitCode;
    // Looked for anywhere in standard error, so a row may give just the beginning. A row that ends
    // in a newline also pins where the line ends.
    std::string message; // "{dir}" likewise
    // Handed to the host as written, without placeholders being replaced. Empty by default, so
    // that rows without a need for it can leave it out.
    std::vector<std::pair<std::string, std::string>> environment = {};
};

ZIRIR_NAMED_CASE(ErrorCase, name)

std::string Substitute(std::string text, const std::map<std::string, std::string>& values)
{
    // The search goes on behind the value just put in, so a value that contains its own token is
    // not expanded again and the loop ends. A token must not be empty: it would be found at every
    // position and the text would grow forever. Tokens are taken in the map's order, so a value
    // holding a later token would still be expanded.
    for (const auto& [token, value] : values)
        for (size_t at = text.find(token); at != std::string::npos;
             at = text.find(token, at + value.size()))
            text.replace(at, token.size(), value);
    return text;
}

// The lines a run said, but for a note that it waited for a free dump second.
std::vector<std::string> MessageLines(const std::string& errors)
{
    std::vector<std::string> lines;
    // The waiting note is taken out first, as it may appear in a run that is otherwise right and
    // would upset the count of lines. A final newline adds no line: "a\nb\n" gives two, and empty
    // text gives none.
    std::istringstream in(WithoutDumpSecondWait(errors));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The files a row's arguments may name ("{dir}/good.wav", "{dir}/folder/../good.wav"), each made
// by its entry here in the run's directory before the run.
void MakeFile(const std::string& name, const std::filesystem::path& dir);

// Each key is the very name its function creates, since MakeFile decides by that name whether
// there is anything to do. Entries built from another file call MakeFile for it first, so a row
// need not name the source.
const std::map<std::string, std::function<void(const std::filesystem::path&)>> kFiles = {
    {"good.wav",
     [](const auto& dir) {
         // The vector holds samples, not frames: 4 channels of 1000 frames, 2 bytes each, are 8000
         // bytes of data behind a 44-byte header. The cut copies below count on these sizes.
         WritePcmWav(dir / "good.wav", 4, 16000, std::vector<int16_t>(4 * 1000, 1000));
     }},
    {"empty.wav",
     [](const auto& dir) { WritePcmWav(dir / "empty.wav", 4, 16000, std::vector<int16_t>()); }},
    {"three.wav",
     [](const auto& dir) {
         WritePcmWav(dir / "three.wav", 3, 16000, std::vector<int16_t>(3 * 100, 7));
     }},
    {"six.wav",
     [](const auto& dir) {
         WritePcmWav(dir / "six.wav", 6, 16000, std::vector<int16_t>(6 * 100, 7));
     }},
    {"rate48.wav",
     [](const auto& dir) {
         WritePcmWav(dir / "rate48.wav", 4, 48000, std::vector<int16_t>(4 * 100, 7));
     }},
    {"rate1.wav",
     [](const auto& dir) {
         WritePcmWav(dir / "rate1.wav", 4, 1, std::vector<int16_t>(4 * 100, 7));
     }},
    {"rate3999.wav",
     [](const auto& dir) {
         // One below the lowest rate accepted, 4000 Hz; rate768001.wav is likewise one above the
         // highest, so the two rows pin both ends of the range.
         WritePcmWav(dir / "rate3999.wav", 4, 3999, std::vector<int16_t>(4 * 100, 7));
     }},
    {"rate768001.wav",
     [](const auto& dir) {
         WritePcmWav(dir / "rate768001.wav", 4, 768001, std::vector<int16_t>(4 * 100, 7));
     }},
    {"rate800M.wav",
     [](const auto& dir) {
         // With one channel of 16 bits the header's bytes per second are 1600000000, which fits
         // its 32-bit field; four channels would need 6400000000, which does not.
         WritePcmWav(dir / "rate800M.wav", 1, 800000000, std::vector<int16_t>(100, 7));
     }},
    {"oneframe48.wav",
     [](const auto& dir) {
         // A single frame at 48000 Hz comes to a third of a frame at 16000 Hz, so resampling has
         // nothing to give.
         WritePcmWav(dir / "oneframe48.wav", 4, 48000, std::vector<int16_t>(4, 7));
     }},
    // A copy cut short: the data chunk announces 1000 frames, 300 are there.
    {"short.wav",
     [](const auto& dir) {
         MakeFile("good.wav", dir);
         // Keeps the 44 bytes of header and 300 frames of 4 channels times 2 bytes: 2444 of the
         // 8044 bytes. The header is copied unchanged and so still announces 1000 frames, which
         // makes 700 missing.
         WriteBytes(dir / "short.wav", ReadFileBytes(dir / "good.wav").substr(0, 44 + 300 * 8));
     }},
    {"headeronly.wav",
     [](const auto& dir) {
         MakeFile("good.wav", dir);
         // The same cut with no frame left: the header announces 1000 frames and the file ends
         // right behind it.
         WriteBytes(dir / "headeronly.wav", ReadFileBytes(dir / "good.wav").substr(0, 44));
     }},
    // A recording whose writer never came back to fill in the sizes.
    {"unfinished.wav",
     [](const auto& dir) {
         // One second of sound: 16000 frames of 8 bytes and the 44-byte header make the 128044
         // bytes that the row's message quotes.
         WritePcmWav(dir / "unfinished.wav", 4, 16000, std::vector<int16_t>(4 * 16000, 7));
         std::string unfinished = ReadFileBytes(dir / "unfinished.wav");
         // Bytes 4 to 7 are the size of the whole RIFF chunk and bytes 40 to 43 that of the data
         // chunk. Both become 0 while the samples stay, the reverse of short.wav, where the size
         // stays and samples are missing.
         unfinished.replace(4, 4, std::string(4, '\0'));
         unfinished.replace(40, 4, std::string(4, '\0'));
         WriteBytes(dir / "unfinished.wav", unfinished);
     }},
    {"hard.wav",
     [](const auto& dir) {
         MakeFile("good.wav", dir);
         // A second name for the same file on disk. The two paths have nothing in common that a
         // comparison of text could find, so the host has to compare the files themselves. The
         // target must exist before it can be linked.
         std::filesystem::create_hard_link(dir / "good.wav", dir / "hard.wav");
     }},
    // Windows' runtime here makes no symbolic links; the case runs on Linux only.
    {"link.wav",
     [](const auto& dir) {
         MakeFile("good.wav", dir);
         // Taking the error in a variable keeps a refused link from throwing; the entry then makes
         // nothing.
         std::error_code noLinks;
         std::filesystem::create_symlink(dir / "good.wav", dir / "link.wav", noLinks);
     }},
    {"text.wav", [](const auto& dir) { WriteBytes(dir / "text.wav", "this is no audio file\n"); }},
    {"folder", [](const auto& dir) { std::filesystem::create_directory(dir / "folder"); }},
    {"folder.wav", [](const auto& dir) { std::filesystem::create_directory(dir / "folder.wav"); }},
    {"KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out",
     [](const auto& dir) {
         std::filesystem::create_directory(dir /
                                           "KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out");
     }},
};

void MakeFile(const std::string& name, const std::filesystem::path& dir)
{
    // A file can be asked for twice in one row, by its own name and as the source of another: with
    // good.wav and hard.wav as arguments, the second request for good.wav must leave it alone. A
    // name without an entry makes at() throw.
    if (!std::filesystem::exists(dir / name))
        kFiles.at(name)(dir);
}

// Every file of kFiles that `args` name in the run's directory.
void MakeFilesNamed(const std::vector<std::string>& args, const std::filesystem::path& dir)
{
    const std::string prefix = "{dir}/";
    for (const std::string& arg : args) {
        // The arguments still hold their placeholders here, so this picks out paths in the run's
        // directory and passes over options and modules.
        if (arg.rfind(prefix, 0) != 0)
            continue;
        // Each part of the path is looked up by itself: "folder/../good.wav" makes the folder,
        // skips ".." and makes good.wav. The folder has to be there for such a path to resolve.
        // Parts without an entry, such as none.wav or out.wav, are not created, which the rows
        // about missing files rely on.
        std::istringstream parts(arg.substr(prefix.size()));
        for (std::string part; std::getline(parts, part, '/');)
            if (kFiles.count(part) != 0)
                MakeFile(part, dir);
    }
}

// GoogleTest builds a new fixture for each row, so a row gets its own directory and its own
// values, and cannot meet the files of another.
class HostErrors : public testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override
    {
        // Done in SetUp so that the files are already part of the listing the test body takes
        // before the run.
        MakeFilesNamed(GetParam().args, m_dir.Path());
        // Used for the arguments and for the expected message alike, so a message that quotes a
        // path is compared with exactly what the host was given.
        m_values = {{"{dir}", m_dir.Path().string()},
                    {"{copy-effect}", CopyEffectModule().string()},
                    {"{library}", ModulePath("ZirirSstPreProc").string()},
                    {"{refusing}", RefusingLibrary().string()}};
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_values;
};

TEST_P(HostErrors, SaysWhyAndLeavesNothingBehind)
{
    const ErrorCase& c = GetParam();
    std::vector<std::string> args;
    for (const auto& arg : c.args)
        args.push_back(Substitute(arg, m_values));
    // Taken after the input files were made and before the host starts, so whatever the run adds
    // or removes shows up as a difference at the end.
    const std::set<std::string> before = ListTree(m_dir.Path());

    const ProgramResult result = RunHost(args, m_dir.Path(), c.environment);

    EXPECT_EQ(result.exitCode, c.exitCode);
    const std::string message = Substitute(c.message, m_values);
    EXPECT_NE(result.errors.find(message), std::string::npos)
        << "expected: " << message << "\nstandard error:\n"
        << result.errors;
    // A usage error may add a second line that points to --help, as the UnknownOption row shows,
    // so the limit of one line is applied to failed runs alone.
    if (c.exitCode == 1) {
        EXPECT_EQ(MessageLines(result.errors).size(), 1u) << result.errors;
    }
    // An error belongs on standard error; somebody who pipes the host's output must not find it in
    // there.
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(ListTree(m_dir.Path()), before);
}

// The tables below are built from this and from kCopy when the program starts, in the order they
// stand in the file, so both must stay above them.
const std::string kPrefix = "zirir-host: error: ";
// Names an effect that can be loaded, so that a row about a bad input or output is not refused for
// want of an effect instead.
const std::vector<std::string> kCopy = {"--effect", "{copy-effect}"};

// Appends `more` behind `args`, working on a copy, so the caller's list stays as it was. The order
// counts: OptionsNotTaken puts the option first to get it in front of the command.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Rows that hold for either kind of host. Where the expected text stops after "': ", the reason
// that follows is deliberately left unchecked; the rest pins the path as it was typed and, where
// given, the numbers, such as 1000 announced less 300 held making 700 missing.
const std::vector<ErrorCase> kInputCases = {
    ErrorCase{"MissingInput", With({"{dir}/none.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot read '{dir}/none.wav': no such file"},
    ErrorCase{"InputIsAFolder", With({"{dir}/folder", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot read '{dir}/folder': it is a directory"},
    ErrorCase{"NotAudio", With({"{dir}/text.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot read '{dir}/text.wav': "},
    ErrorCase{"NoFrames", With({"{dir}/empty.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/empty.wav' holds no audio"},
    ErrorCase{"CutShort", With({"{dir}/short.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/short.wav' announces 1000 frames but holds 300 (700 missing; "
                        "is it cut short?); --allow-short-input processes what is there"},
    ErrorCase{"OnlyAHeader", With({"{dir}/headeronly.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/headeronly.wav' announces 1000 frames but holds 0 (1000 "
                        "missing; is it cut short?)"},
    ErrorCase{"RateOf1Hz", With({"{dir}/rate1.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/rate1.wav' announces a rate of 1 Hz; audio is recorded at "
                        "4000 to 768000 Hz"},
    ErrorCase{"RateJustBelow4kHz", With({"{dir}/rate3999.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/rate3999.wav' announces a rate of 3999 Hz"},
    ErrorCase{"RateJustAbove768kHz", With({"{dir}/rate768001.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/rate768001.wav' announces a rate of 768001 Hz"},
    ErrorCase{"RateOf800MHz", With({"{dir}/rate800M.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/rate800M.wav' announces a rate of 800000000 Hz"},
    ErrorCase{"ThreeChannels", With({"{dir}/three.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/three.wav' has 3 channels; the library takes 4 microphones"},
    ErrorCase{"SixChannels", With({"{dir}/six.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/six.wav' has 6 channels"},
    ErrorCase{"OutputIsTheInput", With({"{dir}/good.wav", "{dir}/good.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/good.wav': it is the input '{dir}/good.wav' "
                        "itself"},
    ErrorCase{"OutputIsTheInputByAnotherPath",
              With({"{dir}/good.wav", "{dir}/folder/../good.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/folder/../good.wav': it is the input "
                        "'{dir}/good.wav' itself"},
    ErrorCase{"OutputIsAHardLinkToTheInput", With({"{dir}/good.wav", "{dir}/hard.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/hard.wav': it is the input '{dir}/good.wav' "
                        "itself"},
    ErrorCase{"OutputFolderMissing", With({"{dir}/good.wav", "{dir}/none/out.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/none/out.wav': "},
    ErrorCase{"OutputIsAFolder", With({"{dir}/good.wav", "{dir}/folder.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/folder.wav': it is a directory"},
    ErrorCase{"OutputOfUnknownKind", With({"{dir}/good.wav", "{dir}/out.mp3"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/out.mp3': the output's name must end in .wav"},
    // What the user typed, control characters written out: the message stays one line (the
    // name is no file's on Linux, and no valid name on Windows).
    ErrorCase{"InputNameWithANewline", With({"{dir}/line\nbreak.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot read '{dir}/line\\nbreak.wav': "},
    ErrorCase{"DumpThatIsAFolder",
              {"convert-dump", "{dir}/KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out"},
              1,
              kPrefix + "cannot read '{dir}/KORVDll_210303_070409_DSP_OUT_1ch_short_16000.out': it "
                        "is a directory\n"}};

// Refused by the host that reads and writes 16 kHz WAV only.
const std::vector<ErrorCase> kWavOnlyCases = {
    ErrorCase{"OtherRateOnWindows", With({"{dir}/rate48.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot use '{dir}/rate48.wav': it is at 48000 Hz and this build "
                        "reads 16 kHz WAV only; convert it first, e.g. `sox in.wav -r 16000 "
                        "out.wav`"},
    ErrorCase{"FlacOutputOnWindows", With({"{dir}/good.wav", "{dir}/out.flac"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/out.flac': the output's name must end in .wav "
                        "(this build writes WAV only)"}};

// Met by the libsndfile host only; and a symbolic link, which Windows' runtime here cannot make.
const std::vector<ErrorCase> kSndfileCases = {
    // libsndfile takes the sizes of 0 at their word (the Windows build reads to the end).
    ErrorCase{"UnfinishedRecording", With({"{dir}/unfinished.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/unfinished.wav' holds no audio by its header, though the file "
                        "has 128044 bytes; was its recording never finished?"},
    ErrorCase{"ResamplesToNothing", With({"{dir}/oneframe48.wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "'{dir}/oneframe48.wav' holds 1 frame, too few to give one at 16000 "
                        "Hz"},
    ErrorCase{"OutputIsALinkToTheInput", With({"{dir}/good.wav", "{dir}/link.wav"}, kCopy), 1,
              kPrefix + "cannot write '{dir}/link.wav': it is the input '{dir}/good.wav' "
                        "itself"},
    // Once "no such file".
    ErrorCase{"PathOver4096Bytes",
              With({"{dir}/" + std::string(4100, 'a') + ".wav", "{dir}/out.wav"}, kCopy), 1,
              kPrefix + "cannot read '{dir}/" + std::string(4100, 'a') +
                  ".wav': File name too long\n"}};

std::vector<ErrorCase> InputCases()
{
    std::vector<ErrorCase> cases = kInputCases;
    // Exactly one of the two extra tables joins the common rows, chosen by the kind of host built,
    // because the two hosts answer differently to the same file: a 48 kHz input is refused by one
    // for its rate alone, while the other gets as far as resampling.
    const std::vector<ErrorCase>& own = kHostIsWavOnly ? kWavOnlyCases : kSndfileCases;
    cases.insert(cases.end(), own.begin(), own.end());
    return cases;
}

// GoogleTest wants the names within one instantiation to be unique and made of letters, digits and
// underscores, so a new row needs a name that keeps to this.
INSTANTIATE_TEST_SUITE_P(Inputs, HostErrors, testing::ValuesIn(InputCases()), CaseName());

// Rows about the library and the effect rather than the audio. Two of them swap the modules: each
// file can be loaded but lacks the export its new role needs, which sets them apart from the rows
// with no file at all. BlockRefused tells the refusing library through the environment which block
// to turn down, and good.wav must be long enough to reach that second block.
INSTANTIATE_TEST_SUITE_P(
    Modules, HostErrors,
    testing::Values(
        ErrorCase{"LibraryMissing",
                  With({"{dir}/good.wav", "{dir}/out.wav", "--library", "{dir}/none"}, kCopy), 1,
                  kPrefix + "cannot use the library '{dir}/none': "},
        ErrorCase{"LibraryWithoutTheExports",
                  With({"{dir}/good.wav", "{dir}/out.wav", "--library", "{copy-effect}"}, kCopy), 1,
                  kPrefix + "cannot use the library '{copy-effect}': it has no export named "
                            "ZirirSstPreProcApiVersion"},
        ErrorCase{"EffectMissing",
                  {"{dir}/good.wav", "{dir}/out.wav", "--effect", "{dir}/none"},
                  1,
                  kPrefix + "cannot use the effect '{dir}/none': "},
        ErrorCase{"EffectWithoutClassObject",
                  {"{dir}/good.wav", "{dir}/out.wav", "--effect", "{library}"},
                  1,
                  kPrefix + "cannot use the effect '{library}': it has no export named "
                            "DllGetClassObject"},
        // Nothing registers the class, so the library cannot create the effect.
        ErrorCase{"EffectNotRegistered",
                  {"{dir}/good.wav", "{dir}/out.wav", "--registered-effect"},
                  1,
                  kPrefix + "ZirirSstPreProcInitialize failed (returned 1); is the effect class "
                            "{AA4CE0BA-E016-4FE4-B44C-3E4208100300} registered?"},
        ErrorCase{
            "BlockRefused",
            {"{dir}/good.wav", "{dir}/out.wav", "--library", "{refusing}", "--registered-effect"},
            1,
            kPrefix + "ZirirSstPreProcProcess refused block 2 (returned 1)",
            {{"ZIRIR_TEST_REFUSE_BLOCK", "2"}}}),
    CaseName());

// Command lines refused while they are being parsed, hence exit code 2. UnknownOption expects two
// adjacent lines, the complaint and the pointer to --help, and so also pins their order.
INSTANTIATE_TEST_SUITE_P(
    Usage, HostErrors,
    testing::Values(ErrorCase{"NoArguments", {}, 2, kPrefix + "INPUT is required\n"},
                    ErrorCase{"NoOutput", {"{dir}/good.wav"}, 2, kPrefix + "OUTPUT is required\n"},
                    ErrorCase{"UnknownOption",
                              {"{dir}/good.wav", "{dir}/out.wav", "--loud"},
                              2,
                              kPrefix + "The following argument was not expected: --loud\n"
                                        "zirir-host: run 'zirir-host --help' for the usage\n"},
                    ErrorCase{"EffectAndRegisteredEffect",
                              {"{dir}/good.wav", "{dir}/out.wav", "--effect", "{copy-effect}",
                               "--registered-effect"},
                              2,
                              kPrefix + "--effect excludes --registered-effect"},
                    ErrorCase{
                        "ConverterWithoutDump", {"convert-dump"}, 2, kPrefix + "DUMP is required"}),
    CaseName());

// "--registered-effect" -> "RegisteredEffect", for a case's name.
std::string CamelCase(const std::string& words)
{
    std::string name;
    // True at first so that the first letter becomes a capital even without a leading hyphen:
    // "convert-dump" gives "ConvertDump".
    bool start = true;
    for (const char c : words) {
        // Hyphens are dropped, as a test's name may not contain them, and several in a row count
        // as one.
        if (c == '-') {
            start = true;
            continue;
        }
        // toupper is undefined for negative values other than EOF, and a plain char may be
        // negative, hence the detour through unsigned char.
        name += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        start = false;
    }
    return name;
}

// Every command against every option of the program it does not take, given before the command:
// refused as bad usage, naming the forms that take it; a main form's INPUT given to a command
// is refused as an argument not expected. What a command takes is run by the suites of each.
std::vector<ErrorCase> OptionsNotTaken()
{
    struct Form {
        // The command as typed. It appears in the expected message and, through CamelCase, in the
        // test's name.
        std::string name;
        std::vector<std::string> args; // the command and what it requires
        // True for the commands that the `library` text below names; the two must be kept in step.
        bool takesLibraryOptions;
    };
    // Each form is complete in itself, so the one thing wrong is what gets put in front of it. The
    // .in dump has no entry in kFiles and is never made: the refusal has to come before the host
    // tries to read it.
    const std::vector<Form> forms = {
        {"convert-dump",
         {"convert-dump", "{dir}/KORVDll_210303_070409_DSP_OUT_1ch_short_16000.in"},
         false},
        {"devices", {"devices"}, false},
        {"capture", {"capture", "{dir}/out.wav"}, true},
        {"batch", {"batch", "{dir}/good.wav", "--output-dir", "{dir}/out"}, true}};
    // This text is both the end of the expected message and the mark of its group: the loop
    // compares against it to tell whether a command takes the option.
    const std::string library = "it is for zirir-host INPUT OUTPUT, capture and batch\n";
    const std::string file = "it is for zirir-host INPUT OUTPUT\n";
    const std::vector<std::pair<std::vector<std::string>, std::string>> options = {
        {{"--library", "{library}"}, library},
        {{"--effect", "{copy-effect}"}, library},
        {{"--registered-effect"}, library},
        {{"--debug-output"}, library},
        {{"--realtime"}, file},
        {{"--allow-short-input"}, file}};
    // The names outlive the cases, which point at them.
    static std::deque<std::string> names;
    std::vector<ErrorCase> cases;
    for (const Form& form : forms) {
        for (const auto& [option, forWhom] : options) {
            // Capture and batch take the four library options, so just the two file options remain
            // for them. With the extra row for each form this makes 7 rows each for convert-dump
            // and devices, and 3 each for capture and batch, 20 in all.
            if (form.takesLibraryOptions && forWhom == library)
                continue;
            // A deque leaves its elements in place when it grows at the end. In a vector the
            // strings could move, and the c_str() pointers held by earlier rows would dangle.
            names.push_back(CamelCase(form.name) + "_" + CamelCase(option[0]));
            // batch has an --allow-short-input of its own, which goes after it.
            const std::string why = form.name == "batch" && option[0] == "--allow-short-input"
                                        ? "give it after batch\n"
                                        : form.name + " does not take it; " + forWhom;
            // The option goes ahead of the command, as in `--realtime devices`, which expects
            // "--realtime: devices does not take it; it is for zirir-host INPUT OUTPUT".
            cases.push_back(ErrorCase{names.back().c_str(), With(option, form.args), 2,
                                      kPrefix + option[0] + ": " + why});
        }
        names.push_back(CamelCase(form.name) + "_MainFormInput");
        // The stray input also stands before the command, as in `{dir}/good.wav capture
        // {dir}/out.wav`. The fixture makes the file, so it is refused for its place and not for
        // being missing.
        cases.push_back(
            ErrorCase{names.back().c_str(), With({"{dir}/good.wav"}, form.args), 2,
                      kPrefix + "The following argument was not expected: {dir}/good.wav\n"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OptionsNotTaken, HostErrors, testing::ValuesIn(OptionsNotTaken()),
                         CaseName());

// What a user asks of the program itself goes to standard output, as every command-line program
// does, so that `zirir-host --help | less` shows it.
struct InfoCase {
    const char* name;
    std::vector<std::string> args;
    std::string output; // a part of standard output
};

ZIRIR_NAMED_CASE(InfoCase, name)

class HostInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(HostInfo, GoesToStandardOutput)
{
    TempDir dir;
    const ProgramResult result = RunHost(GetParam().args, dir.Path());

    EXPECT_EQ(result.exitCode, 0);
    // Windows' runtime ends standard output's lines with CR LF.
    std::string output = result.output;
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    EXPECT_NE(output.find(GetParam().output), std::string::npos) << output;
    // Nothing may go to standard error, since a request for information is no failure.
    EXPECT_EQ(result.errors, "");
}

// The help row expects both usage lines directly after one another, so their order is pinned too.
// The version row starts from a std::string because two plain literals cannot be joined with +.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, HostInfo,
    testing::Values(
        InfoCase{"Help",
                 {"--help"},
                 "Usage: zirir-host [OPTIONS] INPUT OUTPUT\n"
                 "       zirir-host convert-dump [OPTIONS] DUMP [OUTPUT]\n"},
        InfoCase{"ConverterHelp",
                 {"convert-dump", "--help"},
                 "Usage: zirir-host convert-dump [OPTIONS] DUMP [OUTPUT]\n"},
        InfoCase{"Version", {"--version"}, std::string("zirir-host ") + ZIRIR_VERSION + "\n"}),
    CaseName());

// A run that fails halfway leaves an earlier output exactly as it was.
TEST(HostOutput, FailedRunKeepsTheEarlierOutput)
{
    TempDir dir;
    // 4000 frames have to be enough to reach the fourth block, or the refusal this test waits for
    // would never come.
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 4000, 5));
    // Not audio at all, so that anything the host wrote to the file would be noticed.
    const std::string earlier = "an earlier output";
    WriteBytes(dir.Path() / "out.wav", earlier);
    // Includes the earlier output, so the comparison at the end catches both its removal and a
    // partial file left beside it.
    const std::set<std::string> before = ListTree(dir.Path());

    // Refusing block 4 lets three blocks through first, so the run fails when it has already
    // produced sound.
    const ProgramResult result =
        RunHost({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(), "--library",
                 RefusingLibrary().string(), "--registered-effect"},
                dir.Path(), {{"ZIRIR_TEST_REFUSE_BLOCK", "4"}});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find("refused block 4"), std::string::npos) << result.errors;
    EXPECT_EQ(ReadFileBytes(dir.Path() / "out.wav"), earlier);
    EXPECT_EQ(ListTree(dir.Path()), before);
}

// An input another program holds without sharing is refused with the reason, not a bare code.
TEST(HostOutput, InputHeldByAnotherProgramSaysSo)
{
    if (!kCanHoldFilesUnshared)
        GTEST_SKIP() << "no open here keeps other programs out of a file";
    TempDir dir;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 100, 7));
    // The file stays held for as long as this pointer lives, so it must outlast the run of the
    // host.
    std::shared_ptr<void> held = HoldUnshared(dir.Path() / "in.wav");
    // Without the hold the host could simply read the file and the checks below would say nothing
    // about sharing, so the test stops here.
    ASSERT_TRUE(held);

    const ProgramResult result =
        RunHost({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(), "--effect",
                 CopyEffectModule().string()},
                dir.Path());
    held.reset();

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errors.find(kPrefix + "cannot read '" + (dir.Path() / "in.wav").string() +
                                 "': cannot open the file: "),
              std::string::npos)
        << result.errors;
    // 32 is Windows' code for a sharing violation.
    EXPECT_NE(result.errors.find("(error 32)"), std::string::npos) << result.errors;
}

// A file-system call that fails where none was expected to (here: a relative path made absolute
// in a working folder that was removed) is said with its path and its reason, as a failure of the
// run; nothing is left behind.
TEST(HostOutput, AFileSystemFailureSaysThePathAndWhy)
{
    if (!kCanRemoveAWorkingFolder)
        GTEST_SKIP() << "a process's working folder cannot be removed here";
    TempDir dir;
    WritePcmWav(dir.Path() / "in.wav", 4, 16000, std::vector<int16_t>(4 * 4000, 5));
    // Listed before the folder "gone" is made: the shell removes that folder again, so the final
    // listing must match this one without it.
    const std::set<std::string> before = ListTree(dir.Path());
    // The shell receives the paths as parameters, so spaces in them do no harm: $0 is the host, $1
    // this folder, $2 the input, $3 the output and $4 the effect. The folder must stay empty, as
    // rmdir removes no other. The library is given by a relative name, which is what forces the
    // host to ask for its working folder.
    std::filesystem::create_directory(dir.Path() / "gone");

    // The shell enters the folder and removes it before the host starts in it.
    const ProgramResult result = RunProgram(
        {"/bin/sh", "-c",
         "cd \"$1\" && rmdir \"$1\" && exec \"$0\" \"$2\" \"$3\" --library "
         "ZirirSstPreProc.so --effect \"$4\"",
         HostProgram().string(), (dir.Path() / "gone").string(), (dir.Path() / "in.wav").string(),
         (dir.Path() / "out.wav").string(), CopyEffectModule().string()});

    // exec puts the host in the shell's place, so this is the host's own exit code. Had cd or
    // rmdir failed, the host would not have started, and the check of the message below would
    // tell.
    EXPECT_EQ(result.exitCode, 1) << result.errors;
    // Just the last line is examined, so others may come before it.
    const std::vector<std::string> lines = MessageLines(result.errors);
    ASSERT_FALSE(lines.empty()) << result.errors;
    const std::string& failure = lines.back();
    // rfind from position 0 matches at the very start or not at all, so this asks whether the line
    // begins with the prefix and the path.
    EXPECT_EQ(failure.rfind(kPrefix + "'ZirirSstPreProc.so': ", 0), 0u) << failure;
    // The system's own text for ENOENT, fetched rather than spelled out so that it matches the C
    // library in use. The line must end with it.
    const std::string reason = std::generic_category().message(ENOENT);
    EXPECT_EQ(failure.substr(failure.size() - reason.size()), reason) << failure;
    EXPECT_EQ(failure.find("thread"), std::string::npos) << failure;
    // The what() text of a libstdc++ filesystem exception starts with these words and puts paths
    // in square brackets. Finding neither shows that the host words the message itself.
    EXPECT_EQ(failure.find("filesystem error"), std::string::npos) << failure;
    EXPECT_EQ(failure.find('['), std::string::npos) << failure;
    EXPECT_EQ(ListTree(dir.Path()), before);
}

// This build's WAV files end at 2 GiB: an input that gives more is refused before anything runs.
TEST(HostOutput, TooLongForAWavFileIsRefusedInAdvance)
{
    if (!kHostIsWavOnly)
        GTEST_SKIP() << "this host writes RF64 past 4 GiB";
    TempDir dir;
    // 8-bit mono, so that the output takes twice the input's bytes; the file is sparse.
    const uint32_t dataBytes = 0x44000000;
    std::string header;
    // Written without samples, this yields a header with the right format, whose two sizes are
    // then overwritten by hand.
    WriteWav(dir.Path() / "in.wav", 1, false, 1, 16000, 8, "");
    header = ReadFileBytes(dir.Path() / "in.wav");
    // WAV sizes are stored lowest byte first. The RIFF size leaves out the first 8 bytes of the
    // file, so it is the data plus the other 36 of the header: 0x44000024, stored as 24 00 00 44.
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<char>(((dataBytes + 36) >> (8 * i)) & 0xFF);
        header[40 + i] = static_cast<char>((dataBytes >> (8 * i)) & 0xFF);
    }
    WriteBytes(dir.Path() / "in.wav", header);
    // Extends the file to the length its header announces, so that it does not count as cut short.
    // The added bytes read as zeros.
    std::filesystem::resize_file(dir.Path() / "in.wav", header.size() + dataBytes);
    const std::set<std::string> before = ListTree(dir.Path());

    const ProgramResult result =
        RunHost({(dir.Path() / "in.wav").string(), (dir.Path() / "out.wav").string(), "--effect",
                 CopyEffectModule().string()},
                dir.Path());

    EXPECT_EQ(result.exitCode, 1);
    // One byte a frame makes 1140850688 frames, and 2281701376 bytes at two bytes each in the
    // output. The limit of 1073741791 frames comes to 2147483582 bytes, just under 2 GiB. The
    // input itself is well below that, so it is the size of the output that decides.
    EXPECT_NE(result.errors.find(kPrefix + "cannot write '" + (dir.Path() / "out.wav").string() +
                                 "': '" + (dir.Path() / "in.wav").string() +
                                 "' gives 1140850688 frames, more than the 1073741791 of the "
                                 "largest WAV file this build writes"),
              std::string::npos)
        << result.errors;
    // Refused in advance also means that no output was begun.
    EXPECT_EQ(ListTree(dir.Path()), before);
}

} // namespace
} // namespace zirir::test
