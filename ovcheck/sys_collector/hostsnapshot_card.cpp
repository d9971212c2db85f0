// The hardware card topic: the machine's maker and product, and the PCI devices of the kept
// classes.
#include <algorithm>

#include "ovcheck/sys_collector/hostsnapshot.hpp"
#include "ovcheck/utils/asynccmd.hpp"
#include "ovcheck/utils/exceptions.hpp"
#include "ovcheck/utils/utils.hpp"
#include "tool/base/pytext.hpp"
#include "tool/exception.hpp"

namespace ovcheck {

namespace {

using tool::Json;

// Compared with the first two characters of a class code, so one entry keeps every subclass under
// it.
const std::vector<std::string> vaild_class = {"02", "03", "0d", "10", "11", "12", "ff"};
// Compared with four characters, for classes of which just some subclasses are kept.
const std::vector<std::string> vaild_sub_class = {"0104", "0107", "0108", "0c00", "0c04", "0c06"};

/// The first `n` characters (code points) of `text`, as a Python slice takes them.
std::string first_chars(const std::string& text, size_t n) {
    size_t pos = 0;
    // Each pass takes one lead byte and then its continuation bytes (binary 10xxxxxx), so the cut
    // never falls inside a character. A text shorter than n comes back whole.
    for (size_t k = 0; k < n && pos < text.size(); ++k) {
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xc0) == 0x80) ++pos;
    }
    return text.substr(0, pos);
}

bool listed(const std::vector<std::string>& list, const std::string& code) {
    return std::find(list.begin(), list.end(), code) != list.end();
}

/// line.split(":")[1]: the text between the first and the second ":".
std::string second_colon_field(const std::string& line) {
    auto parts = tool::py_split(line, ":");
    if (parts.size() < 2) throw tool::IndexError("no field after ':' in the line " + tool::py_repr(line));
    // The blank after the colon stays: "Manufacturer: Acme" gives " Acme".
    return parts[1];
}

}  // namespace

bool CollectSystemState::filter_card_class(const std::string& card_class) {
    // "0300" is kept by its first two characters. "0108" fails here but passes the four-character
    // list, and "0106" fails both.
    if (listed(vaild_class, first_chars(card_class, 2))) return true;
    return listed(vaild_sub_class, first_chars(card_class, 4));
}

// Fills sub_pci_dict in place and also returns a copy of it. The name is passed through unchanged
// unless the line is the Device line, so a caller can feed it from one line to the next.
std::pair<std::string, tool::Json> CollectSystemState::_fmt_pci_info(const std::string& class_name,
                                                                     const std::string& sub_item,
                                                                     const std::vector<std::string>& valid_key,
                                                                     tool::Json& sub_pci_dict) {
    auto pieces = tool::py_split(sub_item, ":\t");
    if (pieces.size() < 2)
        throw tool::IndexError("no ':\\t' between name and value in the device line " + tool::py_repr(sub_item));
    const std::string& tag = pieces[0];
    // Checked before the "[" test, so a line with another tag may lack a bracket without raising
    // an error.
    if (!listed(valid_key, tag)) return {class_name, sub_pci_dict};
    auto value = tool::py_split(pieces[1], "[");
    if (value.size() < 2) throw tool::IndexError("no '[' in the device value " + tool::py_repr(pieces[1]));
    std::string name = class_name;
    // Takes four characters after the first "[": "VGA compatible controller [0300]" splits into
    // the text before the bracket and "0300]", which gives "0300".
    std::string code = first_chars(value[1], 4);
    if (tag == "Device") {
        name = value[0];
        sub_pci_dict["device"] = code;
    } else if (tag == "Vendor") {
        sub_pci_dict["vendor"] = code;
    } else if (tag == "Class") {
        sub_pci_dict["class"] = code;
    } else if (tag == "SVendor") {
        sub_pci_dict["subvendor"] = code;
    } else if (tag == "SDevice") {
        sub_pci_dict["subdevice"] = code;
    }
    return {name, sub_pci_dict};
}

tool::Json CollectSystemState::sub_get_pci_by_lscpi() {
    static const std::vector<std::string> valid_key = {"Class", "Vendor", "Device", "SVendor", "SDevice"};
    Json devices = Json::object();
    try {
        auto records = tool::py_split(run_command(command_words("lspci -vmnkn")), "\n\n");
        // A split yields at least one piece even for empty output, so there is something to remove
        // here; empty output then leaves no records.
        records.pop_back();  // the piece after the blank line that ends the last record
        for (const auto& record : records) {
            Json device = Json::object();
            // Stays the key of a record that has no Device line.
            std::string name = "null";
            auto lines = tool::py_split(record, "\n");
            // The first line of a record is skipped, and the name is handed back in on each call
            // so that it survives the lines after Device.
            for (size_t i = 1; i < lines.size(); ++i) name = _fmt_pci_info(name, lines[i], valid_key, device).first;
            auto cls = device.find("class");
            // Neither handler below takes a KeyError, so a record without a class ends the topic
            // and is reported by the loop that runs the topics.
            if (cls == device.end()) throw tool::KeyError("class");
            // The class is read from the record before the record is moved away. A later device
            // with the same name replaces the earlier one.
            if (filter_card_class(cls->get<std::string>())) devices[name] = std::move(device);
        }
    } catch (const ShellException& e) {
        snapshot_log().error(e.what());
    } catch (const tool::IndexError& e) {
        // Devices stored before the bad line are still returned.
        snapshot_log().error(e.what());
    }
    return devices;
}

tool::Json CollectSystemState::collect_card_info_to_dict() {
    Json result = Json::object();
    // Both fields are set first so they are present in the file even when the command fails.
    result["manufacturer"] = "";
    result["product_name"] = "";
    try {
        for (const auto& line : tool::py_split(run_command(command_words("dmidecode  -t system")), "\n")) {
            if (line.find("Manufacturer") != std::string::npos) {
                result["manufacturer"] = second_colon_field(line);
            } else if (line.find("Product Name") != std::string::npos) {
                result["product_name"] = second_colon_field(line);
                // Stops here so that later lines of the output can't overwrite either field.
                break;
            }
        }
    } catch (const ShellException& e) {
        snapshot_log().error(e.what());
    } catch (const tool::IndexError& e) {
        snapshot_log().error(e.what());
    }
    // Decides which packages the message below names: both when the manufacturer is empty too,
    // otherwise just the PCI one.
    bool no_firmware_facts = result["manufacturer"] == "";
    Json pci = sub_get_pci_by_lscpi();
    if (pci.empty()) pci["exec_failed"] = no_firmware_facts ? "缺失dmidecode和pciutils安装包" : "缺失pciutils安装包";
    result["pci_info"] = std::move(pci);
    return result;
}

}  // namespace ovcheck
