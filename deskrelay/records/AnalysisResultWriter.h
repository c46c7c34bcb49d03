#pragma once
// Writes the outputs of the host's design point into the host's output file:
// finds the row of that point in the desktop's results file of the setup
// (converting the host's input values into the desktop's units) and writes
// one "name=value" line per output. Works on files only.
#include <vector>

#include "cxcore/AString.h"
#include "DesignExplorationCmdDefinitions.h"
#include "DeskrelayExport.h"

class DESKRELAY_API AnalysisResultWriter {
public:
    // The results file is the definition's relative path beside the project;
    // when that file does not exist, the same name inside
    // "<project name>.<extension>results" (legacy extensions become "tvex").
    explicit AnalysisResultWriter(const AnalysisCmdDefinition& definition);

    // Rows of the design-points file; 0 when it cannot be read.
    unsigned int GetNumOfVariations() const;

    // True when the output file was written. Every failure but the silent
    // ones (more than one design point) queues one error message on the
    // calling thread. The output file is replaced whole or left as it was.
    bool UpdateQBOutputFile();

    const AString& GetDesignPointsFile() const { return m_designPointsFile; }
    const AString& GetResultFile() const { return m_resultFile; }
    const AString& GetOutputFile() const { return m_outputFile; }

private:
    // Position in `destNames` of each of `srcNames`, matched by exact text;
    // false unless the two are the same names in some order.
    static bool MapSourceVars2DestVars(const std::vector<AString>& srcNames, const std::vector<AString>& destNames,
                                       std::vector<size_t>& srcToDest);
    bool WriteOutputs(const std::vector<AString>& names, const std::vector<double>& values) const;

    AString m_designPointsFile;
    AString m_resultFile;
    AString m_outputFile;
};
